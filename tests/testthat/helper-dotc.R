# Calls a routine of the library through .C as an R user does; the result is
# the list of (possibly modified) arguments.
si_call <- function(name, ..., NAOK = FALSE) {
  .C(name, ..., NAOK = NAOK, PACKAGE = "sparseindex")
}

# Every name the shared library exports, by subsystem: routines and data
# constants.
si_exported_names <- list(
  foundations = c(
    "ZERO", "ONE", "dZERO", "dONE", "dnONE",
    "sum", "sum2", "sum3", "sum3Ctr", "sumabs", "sumsqx", "sumwMatVecCtr",
    "sumwMatMatCtr",
    "colScale", "maxabs", "findmin", "findmax", "fill_sym_mat",
    "interpolation", "linepred", "solve"),
  lasso = c(
    "lasso_1st_step", "lasso_add", "lasso_remove", "lasso_steplength_remove",
    "lasso_steplength_add", "lasso_update_beta", "lasso_step", "lasso_lambda",
    "wlasso0"),
  smooth = c(
    "calwvec", "uniweight", "kernelreg", "uniwlse", "unilasso", "uniloclin",
    "uniloclin_exp"),
  index = c(
    "cal_xwx_xwy", "sim_beta2ab", "sim_ab2beta", "sim_update", "plix_beta2ab",
    "plix_ab2beta", "plix_update", "sMAVE_ab2beta", "sMAVE_update", "OPGlasso")
)

# Checks that each of the names is exported by the package's shared library.
expect_exported <- function(names) {
  found <- vapply(names, is.loaded, logical(1), PACKAGE = "sparseindex")
  expect_true(all(found), info = paste("not exported:", toString(names[!found])))
}
