#!/usr/bin/python3
"""Designs g_BankPrototype, the 960-tap prototype window of the SBACP filter banks,
and writes src/SBACP/BankPrototype.cpp.

The filter banks fix only the "telling rows" of the table and the reconstruction figures of the
analysis/synthesis pair (filters left out):
  * an impulse at any of the 160 frame positions comes out exactly 480 samples later with a
    gain between 0.96229 (position 0) and 0.96493 (position 79);
  * time-aliasing copies appear only 160 (at most 0.0295), 800 (0.0004), 1120 (0.0140) and
    1440 (0.0047) samples after the input;
  * the maximum 0.9145520 stands at index 362, the minimum -0.1801610 at index 676, the sum
    is 223.94.

Structure used by the design.  The analysis weights a sample that is a samples old with
T[a]; the synthesis weights slot i of its accumulator with T[i]; a contribution leaves the
bank i + a - 159 samples after it entered, and only pairs with i + a = 319 + 320 m occur.
Hence the five possible delays 160, 480, 800, 1120, 1440 (m = 0..4) are structural, and the
response at delay 160 + 320 m for an input whose age residue is r (mod 160) is the bilinear
form  V_m(r) = sum over a = r (mod 160) of T[a] * T[319 + 320 m - a].

Design: the 15 telling rows are fixed; every other tap is free within [min, max) so that the
extremes stay at 362 and 676.  We minimise
    stop-band energy  (integral of |T(w)|^2 over w >= 1.5 bins = 1.5 * 2 pi / 320)
  + a small second-difference (smoothness) term
subject to the reconstruction figures (with a small margin) and the sum, enforced as
quadratic penalties with a growing weight (L-BFGS-B with bounds), i.e. a constrained least-
squares problem solved by the penalty method.  The result is rounded to single precision and
checked again in single precision before the table is written.

Usage: /usr/bin/python3 tools/sbacp/design_prototype.py [--out src/SBACP/BankPrototype.cpp]
Needs numpy and scipy (Debian: apt-get install python3-numpy python3-scipy).
CI does not run this script; it only compiles the generated table.
"""
import argparse
import os
import sys

import numpy as np
from scipy.interpolate import PchipInterpolator
from scipy.linalg import toeplitz
from scipy.optimize import minimize

L = 960
HOP = 160
ANCHORS = {0: -0.013893, 1: -0.014001, 159: 0.201847, 160: 0.205391, 319: 0.860101,
           320: 0.862502, 362: 0.914552, 479: 0.538783, 480: 0.533242, 639: -0.155144,
           640: -0.156549, 676: -0.180161, 799: -0.045476, 800: -0.044229, 959: 0.011401}
T_MAX, T_MIN, T_SUM = 0.914552, -0.180161, 223.94
GAIN_LO, GAIN_HI = 0.96229, 0.96493
ALIAS_BOUND = {0: 0.0295, 2: 0.0004, 3: 0.0140, 4: 0.0047}   # m -> bound (delay 160 + 320 m)
MARGIN = {"gain": 2e-5, 0: 1e-4, 2: 1e-5, 3: 1e-4, 4: 1e-4}
STOP_EDGE = 1.5 * 2 * np.pi / 320


def pair_index(m):
    """For delay 160 + 320 m: arrays (r, a, b) of all pairs a + b = 319 + 320 m, r = a mod 160."""
    s = 319 + 320 * m
    a = np.arange(max(0, s - (L - 1)), min(L - 1, s) + 1)
    return a % HOP, a, s - a


PAIRS = [pair_index(m) for m in range(5)]


def responses(t):
    """V[m][r]: response at delay 160 + 320 m for age residue r."""
    out = np.zeros((5, HOP))
    for m, (r, a, b) in enumerate(PAIRS):
        np.add.at(out[m], r, t[a] * t[b])
    return out


def responses_grad(t, w):
    """Gradient of sum_m,r w[m][r] * V[m][r] with respect to t."""
    g = np.zeros(L)
    for m, (r, a, b) in enumerate(PAIRS):
        np.add.at(g, a, w[m][r] * t[b])
        np.add.at(g, b, w[m][r] * t[a])
    return g


def stopband_matrix():
    d = np.arange(L, dtype=float)
    col = np.empty(L)
    col[0] = np.pi - STOP_EDGE
    col[1:] = (np.sin(np.pi * d[1:]) - np.sin(STOP_EDGE * d[1:])) / d[1:]
    return toeplitz(col) / np.pi


def violations(v, tsum):
    """Signed violations (>0 means outside the design box) and their derivative signs."""
    viol = np.zeros((5, HOP))
    sign = np.zeros((5, HOP))
    lo, hi = GAIN_LO + MARGIN["gain"], GAIN_HI - MARGIN["gain"]
    below, above = lo - v[1], v[1] - hi
    viol[1] = np.where(below > 0, below, np.where(above > 0, above, 0))
    sign[1] = np.where(below > 0, -1, np.where(above > 0, 1, 0))
    for m, bound in ALIAS_BOUND.items():
        b = bound - MARGIN[m]
        over = np.abs(v[m]) - b
        viol[m] = np.maximum(over, 0)
        sign[m] = np.where(over > 0, np.sign(v[m]), 0)
    return viol, sign, tsum - T_SUM


def design(verbose=True):
    idx = np.array(sorted(ANCHORS))
    init = PchipInterpolator(idx, [ANCHORS[i] for i in idx])(np.arange(L))
    fixed = np.zeros(L, bool)
    fixed[idx] = True
    free = ~fixed
    Q = stopband_matrix()
    D2 = np.diff(np.eye(L), 2, axis=0)
    S = D2.T @ D2
    dc0 = np.sum(init) ** 2
    w_sb, w_sm = 1.0 / dc0 * 1e4, 1.0

    def full(x):
        t = init.copy()
        t[free] = x
        t[fixed] = [ANCHORS[i] for i in idx]
        return t

    def objective(x, mu):
        t = full(x)
        f = w_sb * t @ Q @ t + w_sm * t @ S @ t
        g = 2 * w_sb * Q @ t + 2 * w_sm * S @ t
        v = responses(t)
        viol, sign, dsum = violations(v, t.sum())
        # Residues 0 and 159 depend on telling rows only (gradient 0): their penalty is a
        # constant and leaves the result alone.
        f += mu * np.sum(viol ** 2) + mu * dsum ** 2
        g += responses_grad(t, 2 * mu * viol * sign) + 2 * mu * dsum
        return f, g[free]

    bounds = [(T_MIN + 1e-4, T_MAX - 1e-4)] * int(free.sum())
    x = np.clip(init[free], T_MIN + 1e-4, T_MAX - 1e-4)
    for mu in (1e2, 1e4, 1e6, 1e8, 1e10):
        res = minimize(objective, x, args=(mu,), jac=True, method="L-BFGS-B", bounds=bounds,
                       options={"maxiter": 4000, "maxfun": 8000})
        x = res.x
        if verbose:
            t = full(x)
            viol, _, dsum = violations(responses(t), t.sum())
            viol[:, [0, HOP - 1]] = 0   # residues 0 and 159 are fixed by the telling rows alone
            print(f"mu={mu:.0e}: f={res.fun:.6g} max violation={viol.max():.3g} "
                  f"sum error={dsum:.3g} ({res.message})", file=sys.stderr)
    return full(x).astype(np.float32)


def check(t32):
    """The required figures in single precision; returns a list of failures."""
    t = t32.astype(np.float64)
    v = responses(t)
    fails = []
    for i, val in ANCHORS.items():
        if abs(t[i] - val) > 1e-6:
            fails.append(f"T[{i}] = {t[i]} != {val}")
    if int(np.argmax(t)) != 362 or int(np.argmin(t)) != 676:
        fails.append(f"extremes at {np.argmax(t)}, {np.argmin(t)}")
    if abs(t.sum() - T_SUM) > 0.005:
        fails.append(f"sum {t.sum()}")
    # Figures as printed, read with half a unit of their last digit.
    if v[1].min() < GAIN_LO - 5e-6 or v[1].max() > GAIN_HI + 5e-6:
        fails.append(f"gain {v[1].min()} .. {v[1].max()}")
    for m, bound in ALIAS_BOUND.items():
        half = {0: 5e-5, 2: 5e-5, 3: 5e-5, 4: 5e-5}[m]
        if np.abs(v[m]).max() > bound + half:
            fails.append(f"alias at {160 + 320 * m}: {np.abs(v[m]).max()}")
    return fails, v


def stopband_db(t):
    w = np.linspace(STOP_EDGE, np.pi, 20000)
    n = np.arange(L)
    h = np.abs(np.exp(-1j * np.outer(w, n)) @ t)
    return 20 * np.log10(h.max() / abs(t.sum()))


def write_cpp(t32, path, v):
    lines = []
    lines.append("// Generated by tools/sbacp/design_prototype.py -- do not edit by hand.")
    lines.append("// The 960-tap prototype window of the SBACP filter banks: the given")
    lines.append("// telling rows are kept exactly; the other taps come from the constrained least-squares")
    lines.append("// design of the script. Reconstruction at delay 480: gain %.6f .. %.6f; largest aliases:" %
                 (v[1].min(), v[1].max()))
    lines.append("// +160 %.6f, +800 %.6f, +1120 %.6f, +1440 %.6f; stop band (>= 75 Hz) peak %.1f dB." %
                 (np.abs(v[0]).max(), np.abs(v[2]).max(), np.abs(v[3]).max(), np.abs(v[4]).max(),
                  stopband_db(t32.astype(np.float64))))
    lines.append("")
    lines.append('#include "SBACP/BankPrototype.h"')
    lines.append("")
    lines.append("namespace SBACP")
    lines.append("{")
    lines.append("    const float g_BankPrototype[c_BankPrototypeLength] = {")
    for i in range(0, L, 6):
        row = ", ".join(f"{float(x):.9g}f" for x in t32[i:i + 6])
        lines.append(f"        {row},")
    lines.append("    };")
    lines.append("}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=os.path.join(here, "..", "..", "src", "SBACP", "BankPrototype.cpp"))
    args = ap.parse_args()
    t32 = design()
    fails, v = check(t32)
    print(f"gain {v[1].min():.6f} .. {v[1].max():.6f}; alias160 {np.abs(v[0]).max():.6f}, "
          f"alias800 {np.abs(v[2]).max():.6f}, alias1120 {np.abs(v[3]).max():.6f}, "
          f"alias1440 {np.abs(v[4]).max():.6f}; sum {t32.astype(np.float64).sum():.4f}; "
          f"stop band {stopband_db(t32.astype(np.float64)):.1f} dB", file=sys.stderr)
    if fails:
        print("design does not meet the figures:\n  " + "\n  ".join(fails), file=sys.stderr)
        return 1
    write_cpp(t32, args.out, v)
    print(f"wrote {os.path.normpath(args.out)}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
