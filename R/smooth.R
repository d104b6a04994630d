# Kernel smoothing wrappers: Nadaraya-Watson regression in p dimensions and
# the local linear curve (level and slope) in one.

# Calls a routine of the compiled library.  Every argument has been checked
# (of the right length and storage mode, finite unless NAOK) by the caller.
dotc <- function(name, ..., NAOK = FALSE)
  .C(name, ..., NAOK = NAOK, PACKAGE = "sparseindex")

#' Gaussian kernel regression
#'
#' The Nadaraya-Watson estimate of the regression of `y` on `x` at new
#' points, with the Gaussian kernel \eqn{\exp(-\|x - x_0\|^2 / (2h^2))}{exp(-|x - x0|^2 / (2 h^2))}
#' (no normalising constant, no cut-off) and prior weights.
#'
#' @param x numeric matrix (or vector, for one predictor) of the observations,
#'   one row each.
#' @param y numeric response, one value per row of `x`.
#' @param newx points at which to estimate, a matrix with the columns of `x`
#'   (a vector is one point, or the points when `x` has one column), matched
#'   by name as in [predict.sindex()]. Defaults to `x`.
#' @param h bandwidth, a positive number on the scale of `x` (the same for
#'   every coordinate).
#' @param weights optional non-negative prior weights of the observations
#'   (default all 1).
#' @return A numeric vector, the estimate at every row of `newx`:
#'   \eqn{\sum_j K_{ij} w_j y_j / \sum_j K_{ij} w_j}{sum_j K_ij w_j y_j / sum_j K_ij w_j}.
#'   Points so far from the data that every kernel weight underflows get
#'   `NaN`, with a warning suggesting a larger `h`.
#' @seealso [local_linear()] for the local linear smoother in one dimension.
#' @examples
#' set.seed(1)
#' x <- matrix(runif(100), ncol = 2)
#' y <- sin(2 * pi * x[, 1]) + rnorm(50, sd = 0.1)
#' kernel_regression(x, y, newx = rbind(c(0.25, 0.5), c(0.75, 0.5)), h = 0.1)
#' @export
kernel_regression <- function(x, y, newx = x, h, weights = NULL) {
  x <- check_matrix(x, "x")
  n <- nrow(x); p <- ncol(x)
  y <- check_vector(y, "y", n)
  newx <- check_matrix(check_newx(newx, colnames(x) %||% paste0("x", seq_len(p)),
                                  "newx", paste0(p, " column", if (p > 1L) "s",
                                                 " (as `x`)")), "newx")
  if (missing(h)) stop_arg("`h` must be given")
  h <- check_scalar(h, "h", positive = TRUE)
  w <- check_weights(weights, n, "weights")
  m <- nrow(newx)
  out <- dotc("kernelreg", n, p, y, x, h, w, m, newx, yhat = double(m))$yhat
  bad <- !is.finite(out)
  if (any(bad))
    warning("kernel_regression: no observation has positive kernel weight at ",
            sum(bad), " of ", m, " points (result NaN); increase `h`",
            call. = FALSE)
  out
}

#' Local linear smoothing in one dimension
#'
#' The local linear Gaussian-kernel smoother of `y` on `x` and its slope at
#' new points: at every point \eqn{t} the weighted least-squares line with
#' weights \eqn{w_j \exp(-(x_j - t)^2 / (2h^2))}{w_j exp(-(x_j - t)^2 / (2 h^2))}
#' gives the level and the slope there.
#'
#' With `extrapolate = TRUE` (the default) a point outside the range of `x`
#' gets the value of the local line fitted at the nearer end of the range
#' (the curve is continued by its end tangents, so the slope there is the end
#' slope); points inside the range get their own local line. With
#' `extrapolate = FALSE` every point gets its own local line, which far from
#' the data rests on a few distant observations.
#'
#' @inheritParams kernel_regression
#' @param x numeric vector of abscissae.
#' @param newx numeric vector of evaluation points (default `x`).
#' @param extrapolate logical: continue the curve beyond the range of `x` by
#'   the end lines?
#' @return A data frame with columns `x` (the evaluation points), `level`
#'   (the curve) and `slope` (its derivative). A point at which the local fit
#'   has no spread (every weight but one underflows) gets a `NaN` slope, and
#'   one at which every weight underflows a `NaN` level; either gives a
#'   warning suggesting a larger `h`.
#' @seealso [kernel_regression()]; [predict.sindex()] uses this smoother for
#'   the link of a fitted model.
#' @examples
#' set.seed(1)
#' x <- sort(runif(60, -2, 2))
#' y <- x^2 + rnorm(60, sd = 0.2)
#' local_linear(x, y, newx = c(-3, 0, 1, 3), h = 0.3)
#' @export
local_linear <- function(x, y, newx = x, h, weights = NULL, extrapolate = TRUE) {
  x <- check_vector(x, "x")
  n <- length(x)
  if (n < 2L) stop_arg("`x` must have at least 2 values, not ", n)
  y <- check_vector(y, "y", n)
  newx <- check_vector(newx, "newx")
  if (missing(h)) stop_arg("`h` must be given")
  h <- check_scalar(h, "h", positive = TRUE)
  w <- check_weights(weights, n, "weights")
  extrapolate <- check_flag(extrapolate, "extrapolate")
  fit <- loclin_eval(x, y, h, w, newx, extrapolate)
  bad <- !is.finite(fit$level) | !is.finite(fit$slope)
  if (any(bad))
    warning("local_linear: the local fit has no spread at ", sum(bad), " of ",
            length(newx), " points (level or slope not finite); increase `h`",
            call. = FALSE)
  data.frame(x = newx, level = fit$level, slope = fit$slope)
}

# Level and slope of the local linear smoother at t: uniloclin inside the
# range of x, the end lines of uniloclin_exp outside it when extrapolate is
# TRUE.  Inputs are checked by the caller.
loclin_eval <- function(x, y, h, w, t, extrapolate = TRUE) {
  n <- length(x)
  level <- slope <- double(length(t))
  out <- if (extrapolate) t < min(x) | t > max(x) else logical(length(t))
  if (any(!out)) {
    r <- dotc("uniloclin", n, y, x, h, w, sum(!out), t[!out],
              a = double(sum(!out)), b = double(sum(!out)))
    level[!out] <- r$a
    slope[!out] <- r$b
  }
  if (any(out)) {
    r <- dotc("uniloclin_exp", n, y, x, h, w, sum(out), t[out],
              yhat = double(sum(out)), slope = double(sum(out)))
    level[out] <- r$yhat
    slope[out] <- r$slope
  }
  list(level = level, slope = slope)
}
