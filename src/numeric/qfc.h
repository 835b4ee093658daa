// Distribution function of a linear combination of independent non-central
// chi-square variables plus a normal term, by Davies' algorithm (Applied
// Statistics algorithm AS 155): numerical inversion of the characteristic
// function with truncation point, integration interval and convergence
// factors chosen from error bounds.
#ifndef ZARN_QFC_H
#define ZARN_QFC_H

#include <vector>

// P(Q < c1) for Q = sum_j lb1[j] X_j + sigma X_0, j = 0..r1-1, where X_j is
// chi-square with n1[j] degrees of freedom and non-centrality nc1[j] and X_0
// is standard normal. lim1 caps both the number of bound evaluations and the
// integration term budget; acc is the requested maximum error.
// On return res holds the probability (or -1 on failure), ifault the fault
// code (0 ok, 1 accuracy not reached within lim1 terms, 2 rounding error
// possibly significant, 3 invalid parameters, 4 integration parameters not
// located within lim1 bound evaluations, 5 out of memory) and trace[0..6]
// the diagnostics: error sum, terms evaluated, integrations, main interval,
// initial truncation point, convergence factor sd, bound evaluations.
// Not re-entrant: one computation at a time.
void qfc(const double *lb1, const double *nc1, const int *n1, const int &r1, const double &sigma, const double &c1,
         const int &lim1, const double &acc, double *trace, int &ifault, double &res);

// Working state and routines of the computation, exposed for unit tests.
namespace qfc_detail {

struct State {
    int r = 0;                     // number of chi-square terms
    int lim = 0;                   // ceiling on count
    double c = 0.0;                // point of evaluation
    const double *lb = nullptr;    // coefficients (caller's array)
    const double *nc = nullptr;    // non-centralities (caller's array)
    const int *n = nullptr;        // degrees of freedom (caller's array)
    std::vector<int> th;           // term indices by decreasing |lb|, r entries
    double sigsq = 0.0;            // variance of the normal part incl. convergence factors
    double lmax = 0.0;             // largest coefficient, 0 if none positive
    double lmin = 0.0;             // smallest coefficient, 0 if none negative
    double mean = 0.0;             // mean of Q
    double intl = 0.0;             // running value of the inversion integral
    double ersm = 0.0;             // running absolute sum of the integral
    int count = 0;                 // calls of errbd, truncation and cfe so far
    bool ndtsrt = true;            // th still has to be ordered
    bool fail = false;             // cfe could not form its bound
};

// The computation state shared by qfc and the routines below, one per
// thread, so that genes can be analysed side by side.
extern thread_local State st;

// Counts one bound evaluation; abandons the computation (by an exception
// that qfc catches) once count exceeds lim.
void counter();
// e^x, cut to 0 below -50.
double exp1(double x);
// ln(1 + x) if first, else ln(1 + x) - x; accurate for small |x|.
double log1(double x, bool first);
double square(double x);
double cube(double x);
// Sorts the indices 0..r-1 into th by decreasing |lb|, ties in index order.
void order();
// Chernoff bound on the tail of Q belonging to u; the cut-off in cx.
double errbd(double u, double &cx);
// Cut-off beyond which Q lies with probability below accx, on the upper side
// for upn > 0, else the lower; upn returns the final search parameter.
double ctff(double accx, double &upn);
// Bound on the error of truncating the inversion integral at u when a
// convergence factor of variance tausq is in force.
double truncation(double u, double tausq);
// Truncation point with bound at most accx, not much larger than needed.
void findu(double &utx, double accx);
// Adds nterm + 1 midpoint terms with spacing interv to intl and ersm; an
// auxiliary integration (mainx false) weights them by 1 - exp(-tausq u^2 / 2).
void integrate(int nterm, double interv, double tausq, bool mainx);
// Coefficient of tausq in the error of a convergence factor at point x.
double cfe(double x);

}  // namespace qfc_detail

#endif
