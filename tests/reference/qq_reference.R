# Reference values of the QQ plot's statistics, from R's stats package
# (qbeta, qchisq: R's own algorithms, AS 109 with refinements for qbeta and
# the inverse of the incomplete gamma ratio for qchisq), printed with 17
# significant digits. Used by tests/stats/test_qq.cpp.
#
#   Rscript tests/reference/qq_reference.R > tests/reference/qq_reference.txt
#
# Lines:
#   band N I LOWER UPPER     the 2.5% and 97.5% quantiles of Beta(I, N - I + 1)
#   chisq P Q                qchisq(P, 1, lower.tail = FALSE)
#   lambda NAME LAMBDA       median(qchisq(p, 1, lower.tail = FALSE)) / qchisq(0.5, 1)
#                            for the p-values named NAME (defined in the test
#                            by the same formulas):
#                              uniform_1001  p_k = (k - 0.5) / 1001, k = 1..1001
#                              squared_1000  p_k = ((k - 0.5) / 1000)^2, k = 1..1000
#                              decades_10    p_k = 10^-k, k = 1..10
#                              two_values    0.3, 0.01
f <- function(x) formatC(x, digits = 17, format = "g")
cat("# written by tests/reference/qq_reference.R\n")
cat("median", f(qchisq(0.5, 1)), "\n")
for (n in c(10, 1000, 1e6, 1e7)) {
  for (i in unique(c(1, 2, 3, 10, n / 2, n - 1, n))) {
    cat("band", format(n, scientific = FALSE), format(i, scientific = FALSE),
        f(qbeta(0.025, i, n - i + 1)), f(qbeta(0.975, i, n - i + 1)), "\n")
  }
}
for (p in c(1e-300, 1e-10, 2.5e-6, 0.05, 0.5, 0.999)) cat("chisq", f(p), f(qchisq(p, 1, lower.tail = FALSE)), "\n")
lambda <- function(p) median(qchisq(p, 1, lower.tail = FALSE)) / qchisq(0.5, 1)
cat("lambda uniform_1001", f(lambda(((1:1001) - 0.5) / 1001)), "\n")
cat("lambda squared_1000", f(lambda((((1:1000) - 0.5) / 1000)^2)), "\n")
cat("lambda decades_10", f(lambda(10^-(1:10))), "\n")
cat("lambda two_values", f(lambda(c(0.3, 0.01))), "\n")
