// Registration of the native routines with R: the library's routines, which
// R calls by name through .C, and the entries of the fitting engines and of
// the index step, called through .Call.  R then finds every one of them in
// this table instead of searching the shared library's symbols, and checks
// the number of arguments of each call.  Symbol search stays on: the
// library's numeric constants (ZERO, ONE, dZERO, dONE, dnONE) are data, not
// routines, and are found by name (is.loaded, and programs that load the
// library) only through it.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "sparseindex.h"
#include "binomial/loclogit.h"

extern "C" {

SEXP si_exact_workspace(void);
SEXP si_exact_workspace_free(SEXP);
SEXP si_exact_workspace_info(SEXP);
SEXP si_exact_step(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP si_exact_link(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP si_has_openmp(void);
SEXP si_index_lasso(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP si_fast_step(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP si_fast_link(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP si_fast_sums(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP si_exact_sums(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP si_opg_wide(SEXP, SEXP, SEXP, SEXP);

} // extern "C"

namespace {

// R keeps every routine as a DL_FUNC and calls it with its own arguments;
// the cast goes through void (*)(void), the generic function pointer type.
using Generic = void (*)(void);
#define SI_FN(name) reinterpret_cast<DL_FUNC>(reinterpret_cast<Generic>(&name))
#define SI_C(name, nargs) {#name, SI_FN(name), nargs, nullptr}
#define SI_CALL(name, nargs) {#name, SI_FN(name), nargs}

const R_CMethodDef c_methods[] = {
    // Weighted sums and centred cross-products (the six that return a
    // double are callable through .C, which drops the value).
    SI_C(sum, 2), SI_C(sum2, 3), SI_C(sum3, 4), SI_C(sum3Ctr, 6),
    SI_C(sumabs, 2), SI_C(sumsqx, 3), SI_C(sumwMatVecCtr, 8),
    SI_C(sumwMatMatCtr, 6),
    // Vector and matrix utilities.
    SI_C(colScale, 4), SI_C(maxabs, 4), SI_C(findmin, 4), SI_C(findmax, 4),
    SI_C(fill_sym_mat, 2), SI_C(interpolation, 7), SI_C(linepred, 4),
    SI_C(solve, 4),
    // The lasso path engine.
    SI_C(lasso_1st_step, 9), SI_C(lasso_add, 6), SI_C(lasso_remove, 6),
    SI_C(lasso_steplength_remove, 7), SI_C(lasso_steplength_add, 10),
    SI_C(lasso_update_beta, 10), SI_C(lasso_step, 14), SI_C(lasso_lambda, 6),
    SI_C(wlasso0, 11),
    // Kernel smoothing.
    SI_C(calwvec, 7), SI_C(uniweight, 5), SI_C(kernelreg, 9), SI_C(uniwlse, 6),
    SI_C(unilasso, 7), SI_C(uniloclin, 9), SI_C(uniloclin_exp, 9),
    // Index estimation.
    SI_C(cal_xwx_xwy, 9), SI_C(sim_beta2ab, 7), SI_C(sim_ab2beta, 8),
    SI_C(sim_update, 10), SI_C(plix_beta2ab, 8), SI_C(plix_ab2beta, 9),
    SI_C(plix_update, 11), SI_C(sMAVE_ab2beta, 9), SI_C(sMAVE_update, 11),
    SI_C(OPGlasso, 7),
    // Local likelihood for binary responses.
    SI_C(loclogit, 18),
    {nullptr, nullptr, 0, nullptr}};

const R_CallMethodDef call_methods[] = {
    SI_CALL(si_exact_workspace, 0), SI_CALL(si_exact_workspace_free, 1),
    SI_CALL(si_exact_workspace_info, 1), SI_CALL(si_exact_step, 10),
    SI_CALL(si_exact_link, 8), SI_CALL(si_has_openmp, 0),
    SI_CALL(si_index_lasso, 8), SI_CALL(si_fast_step, 10),
    SI_CALL(si_fast_link, 8), SI_CALL(si_fast_sums, 8),
    SI_CALL(si_exact_sums, 7),
    SI_CALL(si_opg_wide, 4),
    {nullptr, nullptr, 0}};

#undef SI_FN
#undef SI_C
#undef SI_CALL

} // namespace

extern "C" void R_init_sparseindex(DllInfo *dll)
{
    R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
    R_useDynamicSymbols(dll, TRUE);
}
