/*
 * sparseindex: numerical routines for sparse single-index regression,
 * y ~ g(X beta), with a local linear kernel link, alternating half-steps for
 * the direction and lasso selection of the variables.
 *
 * Every routine takes each argument by address, as R's .C interface passes
 * them: counts and flags as int, reals as double, scalars as one-element
 * arrays, matrices column-major with the row count as leading dimension
 * (element (i, j) of an r x c matrix is at i + r*j).  Indices count from 0.
 * Routines return nothing, except the scalar reductions and linepred, which
 * return a double.  The caller owns and sizes every array; the library keeps
 * nothing between calls.
 */
#ifndef SPARSEINDEX_H
#define SPARSEINDEX_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants: their addresses serve as BLAS/LAPACK scalar arguments ---- */

extern const int ZERO;     /* 0 */
extern const int ONE;      /* 1 */
extern const double dZERO; /* 0.0 */
extern const double dONE;  /* 1.0 */
extern const double dnONE; /* -1.0 */

/* ---- Weighted sums and centred cross-products ---------------------------- */

double sum(const int *n, const double *x);
double sum2(const int *n, const double *x, const double *w);
double sum3(const int *n, const double *x, const double *v, const double *w);
double sum3Ctr(const int *n, const double *x, const double *xbar,
               const double *v, const double *vbar, const double *w);
double sumabs(const int *n, const double *x);
double sumsqx(const int *n, const double *x, const int *inc);
void sumwMatVecCtr(const int *n, const int *p, const double *X,
                   const double *xbar, const double *y, const double *ybar,
                   const double *w, double *c);
void sumwMatMatCtr(const int *n, const int *p, const double *X,
                   const double *xbar, const double *w, double *G);

/* ---- Vector and matrix utilities ----------------------------------------- */

void colScale(const int *n, const int *p, double *A, const double *target);
void maxabs(const int *n, const double *x, double *value, int *index);
void findmin(const int *n, const double *x, int *index, double *value);
void findmax(const int *n, const double *x, int *index, double *value);
void fill_sym_mat(const int *n, double *A);
void interpolation(const int *n, const double *t1, const double *y1,
                   const double *t2, const double *y2, const double *t,
                   double *out);
double linepred(const double *t0, const double *level, const double *slope,
                const double *t);
void solve(const int *n, const int *nrhs, double *A, double *B);

/* ---- Lasso path engine (cross-product form: G p x p, c length p) --------- */

void lasso_1st_step(const int *p, const double *G, const double *c,
                    double *lam, int *act, int *nact, int *event, double *L,
                    double *beta);
void lasso_add(const int *p, const double *G, const int *pos, int *act,
               int *nact, double *L);
void lasso_remove(const int *p, const double *G, const int *pos, int *act,
                  int *nact, double *L);
void lasso_steplength_remove(const int *nact, const int *act,
                             const double *beta, const double *dir,
                             const double *eps, double *step, int *pos);
void lasso_steplength_add(const int *p, const int *nact, const int *act,
                          const double *c, const double *lam,
                          const double *gdir, const double *eps, double *step,
                          int *pos, int *add_flag);
void lasso_update_beta(const int *p, const int *nact, const int *act,
                       const double *step, const double *dir,
                       const double *gdir, const double *sgn, double *lam,
                       double *c, double *beta);
void lasso_step(const int *p, const double *G, double *c, const double *eps,
                double *lam, int *act, int *nact, int *event, double *L,
                double *beta, double *step, double *dir, double *sgn,
                double *gdir);
void lasso_lambda(const int *p, const double *G, double *c,
                  const double *lambda, const double *eps, double *beta);
void wlasso0(const int *n, const int *p, const double *y, const double *X,
             const double *w, const double *lambda, double *ybar,
             double *xbar, double *G, double *c, double *beta);

/* ---- Kernel smoothing ---------------------------------------------------- */

void calwvec(const int *n, const int *p, const double *X, const double *h,
             const double *x0, const int *incx0, double *wvec);
void uniweight(const int *n, const double *u, const double *h,
               const int *selfweight, double *W);
void kernelreg(const int *n, const int *p, const double *y, const double *X,
               const double *h, const double *w, const int *m,
               const double *X0, double *yhat);
void uniwlse(const int *n, const double *y, const double *x, const double *w,
             double *a, double *b);
void unilasso(const int *n, const double *y, const double *x, const double *w,
              const double *lambda, double *a, double *b);
void uniloclin(const int *n, const double *y, const double *x,
               const double *h, const double *w, const int *m,
               const double *x0, double *a, double *b);
void uniloclin_exp(const int *n, const double *y, const double *x,
                   const double *h, const double *w, const int *m,
                   const double *x0, double *yhat, double *slope);

/* ---- Index estimation ---------------------------------------------------- */

void cal_xwx_xwy(const int *n, const int *p, const double *y, const double *X,
                 const double *W, const double *a, const double *b, double *G,
                 double *c);

/* The second argument of the link half-steps is never read; it stands where
 * the sibling routines take p, so that all half-steps share one call shape. */
void sim_beta2ab(const int *n, const int *unused, const double *y,
                 const double *u, const double *W, double *a, double *b);
void sim_ab2beta(const int *n, const int *p, const double *y, const double *X,
                 const double *W, const double *a, const double *b,
                 double *beta);
void sim_update(const int *n, const int *p, const double *y, const double *X,
                const double *h, const double *beta, const int *selfweight,
                double *a, double *b, double *newbeta);

void plix_beta2ab(const int *n, const int *unused, const double *y,
                  const double *u, const double *W, const double *lambda,
                  double *a, double *b);
void plix_ab2beta(const int *n, const int *p, const double *y,
                  const double *X, const double *W, const double *tau,
                  const double *a, const double *b, double *beta);
void plix_update(const int *n, const int *p, const double *y, const double *X,
                 const double *h, const double *tau, const double *beta,
                 const int *selfweight, double *a, double *b,
                 double *newbeta);

void sMAVE_ab2beta(const int *n, const int *p, const double *y,
                   const double *X, const double *W, const double *lambda,
                   const double *a, const double *b, double *beta);
void sMAVE_update(const int *n, const int *p, const double *y,
                  const double *X, const double *h, const double *lambda,
                  const double *beta, const int *selfweight, double *a,
                  double *b, double *newbeta);

void OPGlasso(const int *n, const int *p, const double *y, const double *X,
              const double *h, const double *lambda, double *B);

#ifdef __cplusplus
}
#endif

#endif /* SPARSEINDEX_H */
