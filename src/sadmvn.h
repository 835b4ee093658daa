/*
 * Declares the box probability; subregion_path fills its arrays from index 1.
 */
#ifndef ZARN_SADMVN_H
#define ZARN_SADMVN_H
double mymvn(int maxpts, double abseps, int n, double *lower, double *upper, int *infin, double *mu, double **Sigma,
             double &error, int &inform);
#endif
