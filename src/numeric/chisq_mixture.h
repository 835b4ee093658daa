// Lower tail of a positive linear combination of chi-square variables, by
// Ruben's series: the deep lower tail, where Davies' inversion of the
// characteristic function needs a very long integration.
#ifndef ZARN_CHISQ_MIXTURE_H
#define ZARN_CHISQ_MIXTURE_H

// An upper bound of P(sum lambda_k chi-square_1 <= q) for r positive
// lambda_k: the product of P(lambda_k chi-square_1 <= q), since every term
// of a sum at most q is itself at most q.
double chisq_mixture_lower_bound(const double *lambda, int r, double q);

// P(sum lambda_k chi-square_1 <= q) for r positive lambda_k and q >= 0, by
// Ruben's (1962) expansion in chi-square distribution functions,
//   sum_j a_j P(chi-square_{r+2j} <= q / beta),  beta = min lambda_k,
// summed until the remainder, at most (1 - sum a_j) P(chi-square_{r+2j+2}
// <= q / beta), is below 1e-14. Returns false (value untouched) when the
// series would need more than 2000 terms or a_0 would underflow.
bool chisq_mixture_lower_tail(const double *lambda, int r, double q, double &value);

#endif
