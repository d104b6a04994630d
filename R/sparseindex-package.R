#' sparseindex: sparse single-index regression with local linear links
#'
#' Fits single-index models \eqn{y = g(x^\top\beta) + \varepsilon}{y = g(x'beta) + e}
#' in which the link \eqn{g} is a local linear Gaussian-kernel smoother and the
#' unit-length direction \eqn{\beta}{beta} is found by alternating half-steps,
#' with variables selected by the lasso.
#'
#' The main function is [sindex()], with methods for [print()],
#' [summary()], [coef()], [fitted()], [residuals()], [predict()] and
#' [plot()]. The building blocks are [opg()] (outer-product-of-gradients
#' start direction), [kernel_regression()] and [local_linear()]. The
#' simulated data set [sindex_sim] has a known direction.
#'
#' The package's checks of the arguments, and fits that cannot be completed,
#' stop with an error of class `"sparseindex_error"` (which inherits from
#' `"error"`) whose message names the argument to change.
#'
#' @keywords internal
#' @useDynLib sparseindex
#' @importFrom stats coef fitted residuals predict sd model.frame model.matrix
#'   model.response delete.response terms na.pass .getXlevels
#' @importFrom graphics plot points lines abline par segments axis

"_PACKAGE"
