#' sparseindex: sparse single-index regression with local linear links
#'
#' Fits single-index models \eqn{y = g(x^\top\beta) + \varepsilon}{y = g(x'beta) + e}
#' in which the link \eqn{g} is a local linear Gaussian-kernel smoother and the
#' unit-length direction \eqn{\beta}{beta} is found by alternating half-steps,
#' with variables selected by the lasso.
#'
#' @section Fitting and choosing the tuning:
#' \describe{
#'   \item{[sindex()]}{fits a model by formula or matrix (methods `"plix"`,
#'     `"smave"`, `"sim"`).}
#'   \item{[cv.sindex()]}{chooses the bandwidth and the penalty by
#'     leave-one-out or K-fold cross-validation over a grid, serially, on a
#'     `parallel` cluster or through `future`.}
#' }
#'
#' @section Methods for fits (class `"sindex"`):
#' \describe{
#'   \item{[print()][print.sindex()], [summary()][summary.sindex()]}{the call,
#'     the selected variables, the direction (standardised or original
#'     scale), bandwidth, penalty, convergence and fit statistics.}
#'   \item{[coef()][coef.sindex()], [fitted()][fitted.sindex()],
#'     [residuals()][residuals.sindex()]}{the direction (original scale,
#'     or `standardized = TRUE`), the fitted link and the residuals.}
#'   \item{[predict()][predict.sindex()]}{the link, the index or its slope
#'     at new predictors.}
#'   \item{[plot()][plot.sindex()]}{the data along the index with the link,
#'     and the direction as labelled bars.}
#'   \item{`tidy()`, `glance()`, `augment()`}{data frames for \pkg{broom}
#'     users ([sindex_tidiers]), when \pkg{generics} is installed.}
#' }
#'
#' @section Methods for cross-validations (class `"cv.sindex"`):
#' \describe{
#'   \item{[print()][print.cv.sindex()], [summary()][summary.cv.sindex()]}{the
#'     grid, the min and 1se choices and the grid points that failed.}
#'   \item{[coef()][coef.cv.sindex()], [predict()][predict.cv.sindex()],
#'     [fitted()][fitted.cv.sindex()],
#'     [residuals()][residuals.cv.sindex()]}{those of the fit chosen by
#'     `s = "min"`, `"1se"` or a penalty of the grid (with `h`).}
#'   \item{[plot()][plot.cv.sindex()]}{the error curves with their bars, or
#'     the error surface as an image with a colour key.}
#'   \item{`tidy()`, `glance()`}{one row per grid point, one per
#'     cross-validation ([sindex_tidiers]).}
#' }
#'
#' @section Building blocks:
#' \describe{
#'   \item{[opg()]}{the outer-product-of-gradients direction, the start of
#'     [sindex()].}
#'   \item{[kernel_regression()]}{Nadaraya-Watson Gaussian kernel regression
#'     in p dimensions.}
#'   \item{[local_linear()]}{the local linear Gaussian-kernel smoother and its
#'     slope in one dimension, the link of a fit.}
#'   \item{[lasso_path()]}{the whole lasso path of a quadratic problem in
#'     cross-product form, with [coef()][coef.lasso_path()],
#'     [print()][print.lasso_path()] and [plot()][plot.lasso_path()].}
#'   \item{[lasso_solve()]}{the lasso of a quadratic problem at given
#'     levels.}
#'   \item{[wlasso()]}{the weighted, centred lasso of a response on
#'     predictors, with [coef()][coef.wlasso()], [predict()][predict.wlasso()]
#'     and [print()][print.wlasso()].}
#'   \item{[sindex_sim]}{simulated data with a known sparse direction.}
#' }
#'
#' The package's checks of the arguments, and fits that cannot be completed,
#' stop with an error of class `"sparseindex_error"` (which inherits from
#' `"error"`) whose message names the argument to change. Every method
#' stops at an argument it does not take, and points users of glmnet from
#' `newx` to `newdata` and from `lambda` to `s`.
#'
#' @keywords internal
#' @useDynLib sparseindex
#' @importFrom stats coef fitted residuals predict sd model.frame model.matrix
#'   model.response delete.response terms na.pass .getXlevels
#' @importFrom graphics plot points lines abline par segments axis

"_PACKAGE"
