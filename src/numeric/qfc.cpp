// Davies' algorithm AS 155 for the distribution of a linear combination of
// non-central chi-square variables and a normal variable.
#include "numeric/qfc.h"

#include <cmath>
#include <new>

namespace {

// pi and 2 pi to 15 significant digits, as in the published algorithm.
constexpr double pi = 3.14159265358979;
constexpr double log28 = 0.0866;  // ln 2 / 8
constexpr double twopi = 6.28318530717958;

// Thrown by counter when the bound evaluations exceed their ceiling; only
// qfc catches it, so everything between the bound routine and the driver is
// abandoned at once.
struct Abandon {};

}  // namespace

namespace qfc_detail {

thread_local State st;

void counter() {
    st.count = st.count + 1;
    if (st.count > st.lim) throw Abandon{};
}

double exp1(double x) { return x < -50.0 ? 0.0 : std::exp(x); }

double square(double x) { return x * x; }

double cube(double x) { return x * x * x; }

double log1(double x, bool first) {
    // A value that is not a number takes the direct formula as well: the
    // series below would never settle on it.
    if (!(std::fabs(x) <= 0.1)) {
        return first ? std::log(1.0 + x) : (std::log(1.0 + x) - x);
    }
    // Series of 2 artanh(y) with y = x / (2 + x): no cancellation for small x.
    double y = x / (2.0 + x);
    double term = 2.0 * cube(y);
    double k = 3.0;
    double s = (first ? 2.0 : -x) * y;
    y = square(y);
    for (double s1 = s + term / k; s1 != s; s1 = s + term / k) {
        k = k + 2.0;
        term = term * y;
        s = s1;
    }
    return s;
}

void order() {
    for (int j = 0; j < st.r; j++) {
        const double lj = std::fabs(st.lb[j]);
        int k = j - 1;
        for (; k >= 0; k--) {
            if (lj > std::fabs(st.lb[st.th[k]])) {
                st.th[k + 1] = st.th[k];
            } else {
                break;
            }
        }
        st.th[k + 1] = j;
    }
    st.ndtsrt = false;
}

double errbd(double u, double &cx) {
    counter();
    double xconst = u * st.sigsq;
    double sum1 = u * xconst;
    u = 2.0 * u;
    for (int j = st.r - 1; j >= 0; j--) {
        const double nj = st.n[j];
        const double lj = st.lb[j];
        const double ncj = st.nc[j];
        const double x = u * lj;
        const double y = 1.0 - x;
        xconst = xconst + lj * (ncj / y + nj) / y;
        sum1 = sum1 + ncj * square(x / y) + nj * (square(x) / y + log1(-x, false));
    }
    cx = xconst;
    return exp1(-0.5 * sum1);
}

double ctff(double accx, double &upn) {
    double u2 = upn;
    double u1 = 0.0;
    double c1 = st.mean;
    double c2 = 0.0;
    const double rb = 2.0 * ((u2 > 0.0) ? st.lmax : st.lmin);
    // Double the parameter until the tail bound drops below accx.
    for (double u = u2 / (1.0 + u2 * rb); errbd(u, c2) > accx; u = u2 / (1.0 + u2 * rb)) {
        u1 = u2;
        c1 = c2;
        u2 = 2.0 * u2;
    }
    // Bisect until the two cut-offs agree to 10 % of their distance from the
    // mean; a ratio that is not a number ends the search.
    for (double ratio = (c1 - st.mean) / (c2 - st.mean); ratio < 0.9; ratio = (c1 - st.mean) / (c2 - st.mean)) {
        const double u = (u1 + u2) / 2.0;
        double xconst = 0.0;
        if (errbd(u / (1.0 + u * rb), xconst) > accx) {
            u1 = u;
            c1 = xconst;
        } else {
            u2 = u;
            c2 = xconst;
        }
    }
    upn = u2;
    return c2;
}

double truncation(double u, double tausq) {
    counter();
    double sum1 = 0.0;
    double prod2 = 0.0;
    double prod3 = 0.0;
    // Total degrees of freedom of the large terms; wide so that no sum of
    // valid degrees of freedom can overflow.
    long long s = 0;
    double sum2 = (st.sigsq + tausq) * square(u);
    double prod1 = 2.0 * sum2;
    u = 2.0 * u;
    for (int j = 0; j < st.r; j++) {
        const double nj = st.n[j];
        const double x = square(u * st.lb[j]);
        sum1 = sum1 + st.nc[j] * x / (1.0 + x);
        if (x > 1.0) {
            prod2 = prod2 + nj * std::log(x);
            prod3 = prod3 + nj * log1(x, true);
            s = s + st.n[j];
        } else {
            prod1 = prod1 + nj * log1(x, true);
        }
    }
    sum1 = 0.5 * sum1;
    prod2 = prod1 + prod2;
    prod3 = prod1 + prod3;
    double x = exp1(-sum1 - 0.25 * prod2) / pi;
    const double y = exp1(-sum1 - 0.25 * prod3) / pi;
    double err1 = (s == 0) ? 1.0 : 2.0 * x / static_cast<double>(s);
    double err2 = (prod3 > 1.0) ? 2.5 * y : 1.0;
    if (err2 < err1) err1 = err2;
    x = 0.5 * sum2;
    err2 = (y < x) ? y / x : 1.0;
    return (err1 < err2) ? err1 : err2;
}

void findu(double &utx, double accx) {
    static const double divis[] = {2.0, 1.4, 1.2, 1.1};
    double ut = utx;
    double u = ut / 4.0;
    if (truncation(u, 0.0) > accx) {
        while (truncation(ut, 0.0) > accx) ut = ut * 4.0;
    } else {
        ut = u;
        for (u = u / 4.0; truncation(u, 0.0) <= accx; u = u / 4.0) ut = u;
    }
    // Refine within the last factor of 4.
    for (double d : divis) {
        u = ut / d;
        if (truncation(u, 0.0) <= accx) ut = u;
    }
    utx = ut;
}

void integrate(int nterm, double interv, double tausq, bool mainx) {
    const double inpi = interv / pi;
    for (int k = nterm; k >= 0; k--) {
        const double u = (k + 0.5) * interv;
        double sum1 = -2.0 * u * st.c;
        double sum2 = std::fabs(sum1);
        double sum3 = -0.5 * st.sigsq * square(u);
        for (int j = st.r - 1; j >= 0; j--) {
            const double nj = st.n[j];
            const double x = 2.0 * st.lb[j] * u;
            double y = square(x);
            sum3 = sum3 - 0.25 * nj * log1(y, true);
            y = st.nc[j] * x / (1.0 + y);
            const double z = nj * std::atan(x) + y;
            sum1 = sum1 + z;
            sum2 = sum2 + std::fabs(z);
            sum3 = sum3 - 0.5 * x * y;
        }
        double x = inpi * exp1(sum3) / u;
        if (!mainx) x = x * (1.0 - exp1(-0.5 * tausq * square(u)));
        st.intl = st.intl + std::sin(0.5 * sum1) * x;
        st.ersm = st.ersm + 0.5 * sum2 * x;
    }
}

double cfe(double x) {
    counter();
    if (st.ndtsrt) order();
    double axl = std::fabs(x);
    const double sxl = (x > 0.0) ? 1.0 : -1.0;
    double sum1 = 0.0;
    // From the smallest coefficient magnitude to the largest, over the terms
    // on the side of x.
    for (int j = st.r - 1; j >= 0; j--) {
        const int t = st.th[j];
        if (st.lb[t] * sxl > 0.0) {
            const double lj = std::fabs(st.lb[t]);
            const double axl1 = axl - lj * (st.n[t] + st.nc[t]);
            const double axl2 = lj / log28;
            if (axl1 > axl2) {
                axl = axl1;
            } else {
                if (axl > axl2) axl = axl2;
                sum1 = (axl - axl1) / lj;
                for (int k = j - 1; k >= 0; k--) sum1 = sum1 + (st.n[st.th[k]] + st.nc[st.th[k]]);
                break;
            }
        }
    }
    if (sum1 > 100.0) {
        st.fail = true;
        return 1.0;
    }
    return std::pow(2.0, sum1 / 4.0) / (pi * square(axl));
}

}  // namespace qfc_detail

namespace {

using namespace qfc_detail;

// Steps of one computation once the state is reset; returning ends it. The
// result goes to qfval, the fault code to ifault, diagnostics to trace.
void compute(double sigma, double acc, double *trace, int &ifault, double &qfval) {
    double acc1 = acc;
    double xlim = st.lim;
    const double c = st.c;
    const int r = st.r;

    // Index storage for the ordering of the coefficients.
    if (r < 0) {
        ifault = 5;
        return;
    }
    try {
        st.th.assign(static_cast<std::size_t>(r), 0);
    } catch (const std::bad_alloc &) {
        ifault = 5;
        return;
    }

    // Variance, mean and range of the coefficients.
    st.sigsq = square(sigma);
    double sd = st.sigsq;
    st.lmax = 0.0;
    st.lmin = 0.0;
    st.mean = 0.0;
    for (int j = 0; j < r; j++) {
        const double nj = st.n[j];
        const double lj = st.lb[j];
        const double ncj = st.nc[j];
        if (st.n[j] < 0 || ncj < 0.0) {
            ifault = 3;
            return;
        }
        sd = sd + square(lj) * (2.0 * nj + 4.0 * ncj);
        st.mean = st.mean + lj * (nj + ncj);
        if (st.lmax < lj) {
            st.lmax = lj;
        } else if (st.lmin > lj) {
            st.lmin = lj;
        }
    }

    if (sd == 0.0) {
        qfval = (c > 0.0) ? 1.0 : 0.0;
        return;
    }
    if (st.lmin == 0.0 && st.lmax == 0.0 && sigma == 0.0) {
        ifault = 3;
        return;
    }
    sd = std::sqrt(sd);
    const double almx = (st.lmax < -st.lmin) ? -st.lmin : st.lmax;

    // Starting values for the truncation point and the cut-off searches.
    double utx = 16.0 / sd;
    double up = 4.5 / sd;
    double un = -up;

    // Truncation point without a convergence factor.
    findu(utx, 0.5 * acc1);

    // A convergence factor, if it shortens the integration.
    if (c != 0.0 && almx > 0.07 * sd) {
        const double tausq = 0.25 * acc1 / cfe(c);
        if (st.fail) {
            st.fail = false;
        } else if (truncation(utx, tausq) < 0.2 * acc1) {
            st.sigsq = st.sigsq + tausq;
            findu(utx, 0.25 * acc1);
            trace[5] = std::sqrt(tausq);
        }
    }
    trace[4] = utx;
    acc1 = 0.5 * acc1;

    double intv = 0.0;
    double xnt = 0.0;
    for (;;) {
        // Range of Q holding all but acc1 of the probability.
        const double d1 = ctff(acc1, up) - c;
        if (d1 < 0.0) {
            qfval = 1.0;
            return;
        }
        const double d2 = c - ctff(acc1, un);
        if (d2 < 0.0) {
            qfval = 0.0;
            return;
        }
        intv = twopi / ((d1 > d2) ? d1 : d2);
        xnt = utx / intv;
        const double xntm = 3.0 / std::sqrt(acc1);
        if (!(xnt > 1.5 * xntm)) break;

        // Too many terms: first integrate on a coarser grid with a
        // convergence factor, which takes over most of the tail.
        if (xntm > xlim) {
            ifault = 1;
            return;
        }
        const int ntm = static_cast<int>(std::floor(xntm + 0.5));
        const double intv1 = utx / ntm;
        const double x = twopi / intv1;
        if (x <= std::fabs(c)) break;
        const double cfe_lo = cfe(c - x);
        const double cfe_hi = cfe(c + x);
        const double tausq = 0.33 * acc1 / (1.1 * (cfe_lo + cfe_hi));
        if (st.fail) break;
        acc1 = 0.67 * acc1;
        integrate(ntm, intv1, tausq, false);
        xlim = xlim - xntm;
        st.sigsq = st.sigsq + tausq;
        trace[2] = trace[2] + 1.0;
        trace[1] = trace[1] + ntm + 1;
        findu(utx, 0.25 * acc1);
        acc1 = 0.75 * acc1;
    }

    // Main integration. A term count that is not a number fails the budget
    // check too, so that it never reaches the conversion to int.
    trace[3] = intv;
    if (!(xnt <= xlim)) {
        ifault = 1;
        return;
    }
    const int nt = static_cast<int>(std::floor(xnt + 0.5));
    integrate(nt, intv, 0.0, true);
    trace[2] = trace[2] + 1.0;
    trace[1] = trace[1] + nt + 1;
    qfval = 0.5 - st.intl;
    trace[0] = st.ersm;

    // Rounding test: the requested accuracy must still register against the
    // absolute sum of the integral.
    const double e = st.ersm;
    const double xr = e + acc / 10.0;
    for (double m = 1.0; m <= 8.0; m = m * 2.0) {
        if (m * xr == m * e) ifault = 2;
    }
}

}  // namespace

void qfc(const double *lb1, const double *nc1, const int *n1, const int &r1, const double &sigma, const double &c1,
         const int &lim1, const double &acc, double *trace, int &ifault, double &res) {
    st.r = r1;
    st.lim = lim1;
    st.c = c1;
    st.n = n1;
    st.lb = lb1;
    st.nc = nc1;
    for (int j = 0; j < 7; j++) trace[j] = 0.0;
    ifault = 0;
    st.count = 0;
    st.intl = 0.0;
    st.ersm = 0.0;
    st.ndtsrt = true;
    st.fail = false;
    double qfval = -1.0;

    // The call counter abandons the computation by an exception: whatever
    // was running stops at once and the state stays as it was.
    try {
        compute(sigma, acc, trace, ifault, qfval);
    } catch (const Abandon &) {
        ifault = 4;
        qfval = -1.0;
    }

    std::vector<int>().swap(st.th);
    trace[6] = st.count;
    res = qfval;
}
