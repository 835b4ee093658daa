/*
 * Declares the Davies integration; trace needs seven doubles, and ifault qualifies res.
 */
#ifndef ZARN_QFC_H
#define ZARN_QFC_H
void qfc(const double *lb1, const double *nc1, const int *n1, const int &r1, const double &sigma, const double &c1,
         const int &lim1, const double &acc, double *trace, int &ifault, double &res);
#endif
