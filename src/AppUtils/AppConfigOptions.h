#pragma once

// The options of the settings record, in registration order (the order of the record's
// members, of its registry and of loading): X(type, member name, default, help text).
// The file key is the member name without "m_", its next letter upper-cased.

#define APPUTILS_CONFIG_OPTIONS(X) \
    X(std::string, m_resourcesPaths, AppUtils::DefaultResourcesPaths(), "Paths list to resources locations(could be both qrc and filesystem)") \
    X(bool, m_allowMultipleInstances, false, "") \
    X(int, m_watchdogPingIntervalMs, 0, "") \
    X(bool, m_watchdogShowGraph, false, "") \
    X(bool, m_enablePerformance, false, "") \
    X(bool, m_progressiveLogout, true, "") \
    X(bool, m_fullCrashDump, false, "") \
    X(bool, m_globalHotKeysDefaults, true, "") \
    X(bool, m_disableOsxMapiWorkaround, false, "") \
    X(std::wstring, m_autorunScript, L"", "") \
    X(bool, m_useDnsPing, false, "") \
    X(std::wstring, m_setOsEnvVarsJson, L"[{\"name\":\"QT_DEVICE_PIXEL_RATIO\",\"value\":\"\"}]", "") \
    X(bool, m_RtcpAndJBLoggingEnabled, false, "") \
    X(std::string, m_qtRenderMode, "CheckAngle", "") \
    X(std::wstring, m_qmlFile, L"qml_v2/MainWindow.qml", "") \
    X(double, m_uiDpiScale, 1.0, "") \
    X(int, m_qmlHttpServerPort, 0, "") \
    X(bool, m_listViewDebugMode, false, "") \
    X(bool, m_hideSavePassword, false, "") \
    X(bool, m_qmlDebugCallList, false, "") \
    X(int, m_winMinWidth, 320, "") \
    X(int, m_winMinHeight, 600, "") \
    X(int, m_winForceWidth, 0, "") \
    X(int, m_winForceHeight, 0, "") \
    X(std::string, m_winForceNames, "", "") \
    X(std::string, m_retinaOverride, "", "") \
    X(bool, m_enableWizard, true, "") \
    X(bool, m_dataRecordDebug, false, "") \
    X(std::string, m_asyncDeleteRec, "*", "") \
    X(bool, m_appTopMostAtStart, false, "") \
    X(bool, m_multipleRecipients, true, "") \
    X(bool, m_enableAnimation, true, "") \
    X(bool, m_menuPopupDisabled, false, "") \
    X(bool, m_wizardSetupDisabled, false, "") \
    X(bool, m_disableScrollbars, false, "") \
    X(bool, m_showFwdNumbersUI, false, "") \
    X(std::string, m_logNodes, "", "syntax \"node_name = mode [;]\", mode 0 .. 4") \
    X(bool, m_logToCout, false, "log to screen, true/false") \
    X(std::string, m_logToUdp, "", "log to UDP, \"host:port\"") \
    X(std::wstring, m_logToFile, L"Logs", "log to file, path to log output") \
    X(bool, m_logFileOpen, false, "open log file at app startup") \
    X(bool, m_logUnitTests, false, "") \
    X(int, m_maxLogsFiles, 0, "The maximum count of log files") \
    X(int, m_maxLogsSizeMb, 0, "The maximum summary size of log files, Mb") \
    X(int, m_minDiskSpaceToLogMb, 0, "Switch off logging in case less disk space. 0 to ignore the option") \
    X(std::string, m_logCvDataRecTrimm, "700/100", "") \
    X(std::string, m_logPlaRespTrimm, "2000/2000", "") \
    X(std::string, m_logCvLogTrimm, "8800/200", "") \
    X(std::string, m_platformUser, "", "") \
    X(std::string, m_platformPassword, "", "") \
    X(int, m_platformGeneralSocketsCount, 2, "") \
    X(int, m_platformReservedSocketsCount, 2, "") \
    X(int, m_platformBackgroundSocketsCount, 1, "") \
    X(std::string, m_platformSslCertValidationMode, "Default", "") \
    X(bool, m_startInOffline, false, "") \
    X(bool, m_disablePlatform, false, "") \
    X(std::string, m_networkIssueProfile, "1/0", "") \
    X(int, m_platformErrorCode, 500, "") \
    X(int, m_watchdogUiMs, 0, "") \
    X(int, m_watchdogAppMs, 0, "") \
    X(bool, m_disableProtoDlg, false, "") \
    X(bool, m_disableLoginToast, false, "") \
    X(bool, m_scanEnabled, true, "") \
    X(int, m_showToastsMs, -1, "") \
    X(bool, m_logHardware, true, "") \
    X(bool, m_disableAntiThrottling, false, "") \
    X(int, m_ctaUpdatePeriodSec, 86400, "") \
    X(std::wstring, m_debugBanner, L"", "") \
    X(bool, m_dontCheckProtocolsOnStart, false, "") \
    X(bool, m_dontCheckPrinterOnStart, false, "") \
    X(int, m_cidPoolPeriodSec, 3600, "") \
    X(bool, m_moveHeapBeyond2GB, false, "") \
    X(unsigned int, m_grabVitualMemAtStart, 0, "") \
    X(bool, m_privateLog, false, "[hidden!]  private logs") \
    X(int, m_nomadicRetrySec, 180, "") \
    X(int, m_nomadicDisableTimeoutSec, 900, "") \
    X(int, m_nomadicPollingSec, 21600, "") \
    X(bool, m_groupPagerMessages, true, "") \
    X(bool, m_groupSmsMessages, true, "") \
    X(bool, m_distinctConversations, true, "") \
    X(std::string, m_cvRequestId, "", "") \
    X(bool, m_hideOutboundFaxes, false, "") \
    X(AppUtils::OptionsMap, m_quickDial, {}, "") \
    X(int, m_voipHttpServerPort, 0, "") \
    X(bool, m_publishCVClientInfo, true, "") \
    X(std::string, m_codecList, "opus/48000/2; -opus/16000/1; -opus/48000/1; g722; pcm; ilbc; -silk; -speex", "") \
    X(bool, m_audioProxyDriver, true, "") \
    X(int, m_sndAmpMic, 100, "") \
    X(int, m_sndAmpSpk, -1, "") \
    X(int, m_audioBoost, 10, "") \
    X(unsigned int, m_maxSimultaneousCalls, 6, "") \
    X(bool, m_enableOutOfMemoryHandler, true, "") \
    X(std::string, m_pjsipHeapName, "", "") \
    X(std::string, m_micIssueMode, "mimNotify", "") \
    X(std::string, m_sipProxyPassword, "", "") \
    X(bool, m_allowNonCvCalls, false, "") \
    X(std::string, m_userAgent, "", "") \
    X(std::wstring, m_ssoUserAgent, L"", "") \
    X(AppUtils::OptionsMap, m_pjsipAccParams, {}, "") \
    X(AppUtils::OptionsMap, m_opusParams, {}, "") \
    X(int, m_pjsipTxDropRatePerc, 0, "") \
    X(int, m_pjsipRxDropRatePerc, 0, "") \
    X(unsigned int, m_preferredSampleRate, 48000, "Preferrable audio sample rate. Default is 48000 samples/second. Acceptable values: 16000, 32000, 48000") \
    X(int, m_aecAudioDelayMaxMs, 320, "AEC max delay between spk/mic streams in ms; set 0 to disable AEC") \
    X(int, m_agcMinLevelPerc, 5, "AGC -- minimal microphone level in %; set 0 to disable AGC") \
    X(bool, m_aecSaveToWave, false, "Save audio to wave files") \
    X(bool, m_noiseCancellation, true, "Enable noise cancellation") \
    X(std::string, m_aecType, "WebRTC", "PjsAudioDev::AecConfigOption possible values: SBACP, WebRTC. Default is WebRTC.") \
    X(int, m_audioStreamFlowLoggingPeriodMs, 0, "Audio stream flow logging period (ms). Default value is 0 that means no logging.") \
    X(int, m_sipRegAttemptPerProxy, 3, "") \
    X(int, m_sipRegAttemptRspTimeoutMs, 10000, "") \
    X(bool, m_doNotListenForIncomingConnections, true, "") \
    X(std::string, m_instanceIdOverride, "", "") \
    X(bool, m_useInheritedInstanceId, true, "") \
    X(bool, m_pretendAsIphone, false, "") \
    X(int, m_defaultSipFlags, 0, "") \
    X(bool, m_callWithoutDL, false, "") \
    X(std::string, m_sipTransportMode, "TLS", "") \
    X(bool, m_profileDbShared, false, "") \
    X(std::string, m_crashOnSqliteErrors, "", "") \
    X(bool, m_dbAlwaysEncrypted, true, "[hidden!] always encrypt the profile database") \
    X(std::string, m_contactsLoadingStrategy, "EachPart", "") \
    X(int, m_contactsLoadingPortion, 250, "") \
    X(int, m_extensionsLoadingPortion, 800, "") \
    X(int, m_contactsPollingInterval, 60, "") \
    X(int, m_extensionsPollingInterval, 240, "") \
    X(int, m_extsCountLimitForPush, 500, "") \
    X(int, m_extensionsPollingIntervalShort, 120, "") \
    X(int, m_googleContactsPollingInterval, 60, "") \
    X(int, m_googleDirectoryContactsPollingInterval, 720, "") \
    X(int, m_googleContactsDecreasedInterval, 15, "") \
    X(int, m_contactsLoadingAttempts, 5, "") \
    X(int, m_erlLoadingPortion, 750, "") \
    X(int, m_recentCallsListLimit, 10, "") \
    X(bool, m_enableContactImageDownloading, true, "") \
    X(int, m_contactImageLoadingInterval, 30, "") \
    X(int, m_contactImageLoadingBetweenInterval, 100, "") \
    X(std::string, m_patchQImagePolicy, "UseQImage", "") \
    X(int, m_accountDirectNumbersLoadingPortion, 200, "") \
    X(int, m_callBlockingPollingInterval, 0, "") \
    X(int, m_blackListPollingInterval, 0, "") \
    X(int, m_forwardingNumbersPollingInterval, 240, "") \
    X(double, m_analyticsWinnerPercent, 0.0, "") \
    X(std::string, m_testAnalyticsPrefix, "", "") \
    X(std::wstring, m_analyticsEventsFile, L"", "") \
    X(int, m_MAUStartTimeout, 900, "") \
    X(int, m_MAUSecondsPerDay, 86400, "") \
    X(bool, m_pauseAttachmentsDownloadOnStartup, false, "") \
    X(std::wstring, m_mapiProfile, L"", "") \
    X(int, m_updateInterval, 86400000, "") \
    X(std::wstring, m_updateTestUID, L"", "") \
    X(std::wstring, m_updateInstallationParams, L"", "") \
    X(int, m_photoXSz, 600, "") \
    X(int, m_photoYSz, 600, "") \
    X(bool, m_enableHeadsetsSupport, true, "") \
    X(bool, m_headsetsDebugMode, true, "") \
    X(bool, m_jabraUseHeadset, true, "") \
    X(std::string, m_jabraBridgeMode, "mRemote", "") \
    X(int, m_jabraBridgePort, 0, "") \
    X(bool, m_jabraLogDeviceEvents, false, "") \
    X(bool, m_jabraLogBatteryStatus, false, "") \
    X(bool, m_plantronicsUseHeadset, true, "") \
    X(std::string, m_plantronicsBridgeMode, "mRemote", "") \
    X(int, m_plantronicsBridgePort, 0, "") \
    X(int, m_PlantronicsHttpTimeoutMs, 2000, "") \
    X(bool, m_PlantronicsDebugMode, false, "") \
    X(bool, m_PlantronicsLogDeviceEvent, false, "") \
    X(bool, m_PlantronicsLogCallEvent, false, "") \
    X(bool, m_PlantronicsLogDeviceAttach, false, "") \
    X(bool, m_PlantronicsLogCallRequests, false, "") \
    X(std::string, m_mapiBridgeMode, "mRemoteSpawn", "") \
    X(int, m_mapiBridgeClientListenPort, 0, "") \
    X(std::string, m_mapiBridgeServerSource, "tMapi64", "") \
    X(std::string, m_mapiBridge32Mode, "mRemoteSpawn", "") \
    X(int, m_mapiBridge32ClientListenPort, 0, "") \
    X(std::string, m_mapiBridge32ServerSource, "tMapi32", "") \
    X(int, m_mapiBridgeCrashAfterMs, 0, "") \
    X(std::wstring, m_crashSubjectPrefix, L"", "") \
    X(bool, m_disableCrashReporterUnderDebugger, true, "") \
    X(std::string, m_platformServer, "", "") \
    X(std::string, m_loginCountry, "", "") \
    X(std::string, m_permissionsEnabledFromVersion, "", "") \
    X(std::string, m_syncLanguages, "", "") \
    X(std::string, m_urlUpdateServer, "", "") \
    X(std::string, m_dataCollectionPath, "", "") \
    X(std::string, m_dataCollectionEnabled, "", "") \
    X(std::string, m_permissionsMockPath, "", "") \
    X(bool, m_permissionsEnabled, true, "") \
    X(bool, m_showEmergencyAlertIfNeed, true, "") \
    X(std::string, m_ssoDisplayType, "touch", "") \
    X(int, m_kerberosHideMainMs, 500, "") \
    X(int, m_kerberosVisibleMainMs, 0, "") \
    X(int, m_kerberosHideBrowserMs, 500, "") \
    X(std::string, m_googleAuthDisplayType, "page", "") \
    X(std::string, m_forgotPasswordDisplayType, "touch", "") \
    X(int, m_busyStateDurationSec, 5, "") \
    X(std::string, m_incomingCallInWin, "", "") \
    X(bool, m_blfViewGrants, true, "") \
    X(bool, m_ringOnMonitoredCallOptionSync, true, "") \
    X(std::string, m_trFileName, "", "") \
    X(int, m_cyclicCrashPreotectionIntervalSec, 900, "") \
    X(bool, m_crashOnStartup, false, "") \
    X(bool, m_useCountryAndAreaCodes, false, "") \
    X(std::string, m_staticGoogleRefreshToken, "", "") \
    X(AppUtils::OptionsMap, m_calendarParams, {}, "") \
    X(int, m_scaleMode, 4, "") \
    X(std::string, m_scaleRoundingPolicy, "PassThrough", "") \
    X(bool, m_showInstallDialog, false, "") \
    X(bool, m_suppressInstallation, false, "") \
    X(int, m_bannerPollingSec, 86400, "") \
    X(bool, m_bannerServiceForceDisable, false, "") \
    X(int, m_dcPlatformIntervalMin, 5, "") \
    X(int, m_dcTooLongQueueNum, 100, "") \
    X(std::string, m_dcRetryIntervalsJson, "[]", "") \
    X(unsigned int, m_mmsBubbleWidth, 220, "") \
    X(unsigned int, m_mmsBubbleHeight, 140, "") \
    X(unsigned int, m_mmsBubbleMinWidth, 24, "") \
    X(double, m_mmsRetinaScaleRatio, 2.0, "") \
    X(double, m_mmsMinImageRatio, 2.0, "") \
    X(bool, m_mmsUseSystemIcons, false, "") \
    X(bool, m_supressOsSpecificNotifications, false, "") \
    X(int, m_notificationsCountToOptimize, 2, "") \
    X(std::string, m_threadStackCaptureMode, "PerThreadControl", "") \
    X(unsigned short, m_commandServerPort, 0, "") \
    X(bool, m_headlessMode, false, "") \
    X(std::string, m_pubNubEndpointUrl, "", "") \
    X(bool, m_generatePubNubUuid, true, "") \
    X(bool, m_usePubNubHttps, true, "") \
    X(unsigned int, m_pubNubIntervalSec, 310, "") \
    X(bool, m_useNewPubNub, true, "") \
    X(std::string, m_pubNubMultipleShortcut, "", "") \
    X(unsigned int, m_pubNubDelayIntervalSec, 0, "[hidden!] delay before the push-notification subscription, seconds") \
    X(unsigned int, m_userInfoPollingInterval, 86399, "") \
    X(bool, m_bcaAssistEnabled, false, "") \
    X(bool, m_bcaNoneHostCvcJoin, true, "") \
    X(bool, m_telcoPushEnabled, false, "") \
    X(bool, m_telcoRecPushEnabled, true, "") \
    X(bool, m_acrDisableByPushes, false, "") \
    X(int, m_simulateDuplicateCertNumber, -1, "") \
    X(bool, m_spellCheckFeature, true, "") \
    X(bool, m_disableFastVMwareDetection, false, "") \
    X(bool, m_enableRDPinVMware, false, "") \
    X(bool, m_vdiCrashHookEnabled, true, "Setup internal crash handling") \
    X(std::wstring, m_doCrashJSON, L"", "JSON in format {\"time_ms\": 5000, \"thread_name\": \"\", \"crash_type\": \"Assert\"}") \
    X(bool, m_notificationBasedCallLog, true, "")
