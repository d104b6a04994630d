# Kernel smoothing wrappers: Nadaraya-Watson regression in p dimensions and
# the local linear curve (level and slope) in one.

# The library's routines are called by name through .C, each call with its
# arguments written out (registered routines: R checks their number).  Every
# argument has been checked (of the right length and storage mode, finite
# unless NAOK) by the caller.

# The new points given under the former name `newx`: a warning, and the
# points.
deprecated_newx <- function(newx, fun) {
  warning(fun, ": `newx` is deprecated; use `newdata`", call. = FALSE)
  newx
}

#' Gaussian kernel regression
#'
#' The Nadaraya-Watson estimate of the regression of `y` on `x` at new
#' points, with the Gaussian kernel \eqn{\exp(-\|x - x_0\|^2 / (2h^2))}{exp(-|x - x0|^2 / (2 h^2))}
#' (no normalising constant, no cut-off) and prior weights.
#'
#' @param x numeric matrix (or vector, for one predictor) of the observations,
#'   one row each.
#' @param y numeric response, one value per row of `x`.
#' @param newdata points at which to estimate, a matrix with the columns of `x`
#'   (a vector is one point, or the points when `x` has one column), matched
#'   by name as in [predict.sindex()]. Defaults to `x`.
#' @param h bandwidth, a positive number on the scale of `x` (the same for
#'   every coordinate).
#' @param newx the former name of `newdata`, accepted with a warning.
#' @param weights optional non-negative prior weights of the observations
#'   (default all 1).
#' @return A numeric vector, the estimate at every row of `newdata`:
#'   \eqn{\sum_j K_{ij} w_j y_j / \sum_j K_{ij} w_j}{sum_j K_ij w_j y_j / sum_j K_ij w_j}.
#'   Points so far from the data, on the scale of `h`, that every kernel
#'   weight underflows get `NA`, with a warning suggesting a larger `h`.
#'   The estimate is computed on the points and `h` divided by a power of
#'   two near the magnitude of `x` (an exact rescaling), so that data of
#'   extreme magnitude (say 1e200 or 1e-200) give the same estimate as the
#'   same data at unit scale.
#' @seealso [local_linear()] for the local linear smoother in one dimension.
#' @examples
#' set.seed(1)
#' x <- matrix(runif(100), ncol = 2)
#' y <- sin(2 * pi * x[, 1]) + rnorm(50, sd = 0.1)
#' kernel_regression(x, y, newdata = rbind(c(0.25, 0.5), c(0.75, 0.5)), h = 0.1)
#' @export
kernel_regression <- function(x, y, newdata = x, h, weights = NULL, newx) {
  if (!missing(newx)) newdata <- deprecated_newx(newx, "kernel_regression")
  x <- check_colnames(check_matrix(x, "x"), "x")
  n <- nrow(x); p <- ncol(x)
  y <- check_vector(y, "y", n)
  newdata <- check_matrix(check_newx(newdata, colnames(x), "newdata",
                                  paste0(p, " column", if (p > 1L) "s",
                                         " (as `x`)")), "newdata")
  if (missing(h)) stop_arg("`h` must be given")
  h <- check_scalar(h, "h", positive = TRUE)
  w <- check_weights(weights, n, "weights")
  m <- nrow(newdata)
  # The kernel depends on the points and h only through |x - x0| / h, so all
  # three are divided by one power of two near the data's magnitude (and y
  # by one near its own): exact in floating point, it changes no bit of a
  # result at ordinary scales and keeps squared distances and h^2 from
  # overflowing or underflowing at extreme ones.
  sx <- pow2_scale(x)
  sy <- pow2_scale(y)
  out <- .C("kernelreg", n, p, y / sy, x / sx, h / sx, w, m, newdata / sx,
            yhat = double(m), PACKAGE = "sparseindex")$yhat * sy
  bad <- !is.finite(out)
  if (any(bad)) {
    out[bad] <- NA_real_
    warning("kernel_regression: no observation has positive kernel weight at ",
            sum(bad), " of ", m, " points (result NA); increase `h`",
            call. = FALSE)
  }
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
#' These end lines are the library's (`uniloclin_exp`) and are kept here as
#' they are: they grow without bound. [predict.sindex()] and
#' [plot.sindex()] use the same smoother inside the range of the data but
#' continue it beyond by a bounded rule (the end line with a slope that
#' fades over two bandwidths, held near the range of the response; see
#' [predict.sindex()]).
#'
#' @inheritParams kernel_regression
#' @param x numeric vector of abscissae.
#' @param newdata numeric vector of evaluation points (default `x`).
#' @param extrapolate logical: continue the curve beyond the range of `x` by
#'   the end lines?
#' @return A data frame with columns `x` (the evaluation points), `level`
#'   (the curve) and `slope` (its derivative). At a point where the local
#'   line is not determined, both are `NA`, with a warning suggesting a
#'   larger `h`: every weight underflows, or the weighted spread of `x` about
#'   its local mean is below \eqn{10^{-10}}{1e-10} times the magnitude of
#'   the data and the point (fewer than two distinct abscissae carry weight,
#'   for instance a single positive prior weight, or neighbours whose kernel
#'   weights are below the rounding of the others'), where the line would be
#'   a ratio of rounding errors. The decision is relative to the scale of the
#'   data, and the curve is computed on data rescaled by powers of two, so
#'   that `x` and `y` of any magnitude give the same answer.
#' @seealso [kernel_regression()]; [predict.sindex()] uses this smoother for
#'   the link of a fitted model.
#' @examples
#' set.seed(1)
#' x <- sort(runif(60, -2, 2))
#' y <- x^2 + rnorm(60, sd = 0.2)
#' local_linear(x, y, newdata = c(-3, 0, 1, 3), h = 0.3)
#' @export
local_linear <- function(x, y, newdata = x, h, weights = NULL, extrapolate = TRUE,
                         newx) {
  if (!missing(newx)) newdata <- deprecated_newx(newx, "local_linear")
  x <- check_vector(x, "x")
  n <- length(x)
  if (n < 2L) stop_arg("`x` must have at least 2 values, not ", n)
  y <- check_vector(y, "y", n)
  newdata <- check_vector(newdata, "newdata")
  if (missing(h)) stop_arg("`h` must be given")
  h <- check_scalar(h, "h", positive = TRUE)
  w <- check_weights(weights, n, "weights")
  extrapolate <- check_flag(extrapolate, "extrapolate")
  fit <- loclin_eval(x, y, h, w, newdata, extrapolate)
  # Outside the range with extrapolate, the curve is the end line: whether
  # that is determined is decided at the end.
  at <- if (extrapolate) pmin(pmax(newdata, min(x)), max(x)) else newdata
  bad <- !is.finite(fit$level) | !is.finite(fit$slope) |
    !loclin_determined(x, h, w, at)
  if (any(bad)) {
    fit$level[bad] <- fit$slope[bad] <- NA_real_
    warning("local_linear: the local fit has no spread at ", sum(bad), " of ",
            length(newdata), " points (fewer than two distinct observations ",
            "carry weight there; result NA); increase `h`", call. = FALSE)
  }
  data.frame(x = newdata, level = fit$level, slope = fit$slope)
}

# Whether the local line at each point t rests on a weighted spread of x
# that rounding cannot fake: the kernel-weighted standard deviation of x
# about its local mean must exceed 1e-10 times the magnitude of the data and
# of t.  Below that, the centred sums of the line fit are made of rounding
# errors (a single positive weight leaves (x_j - xbar)^2 at the rounding of
# the mean), and the slope is a ratio of two of them.  Computed on x, t and h
# rescaled by one power of two, in blocks of columns of about 2^16 weights.
loclin_determined <- function(x, h, w, t) {
  if (!length(t)) return(logical())
  s <- pow2_scale(c(x, t))
  x <- x / s; t <- t / s; h <- h / s
  n <- length(x)
  f <- -0.5 / (h * h)
  block <- max(1L, 65536L %/% n)
  ok <- logical(length(t))
  for (first in seq(1L, length(t), by = block)) {
    J <- first:min(length(t), first + block - 1L)
    D <- outer(x, t[J], "-")
    W <- exp(f * D^2) * w
    S <- colSums(W)
    xbar <- colSums(W * D) / S
    sxx <- colSums(W * (D - rep(xbar, each = n))^2) / S
    mag <- pmax(max(abs(x)), abs(t[J]))
    ok[J] <- is.finite(sxx) & S > 0 & sqrt(sxx) > 1e-10 * mag
  }
  ok
}

# A power of two near the largest magnitude of v (1 for zeros or values
# within 2^-64 to 2^64 of unity), by which v can be divided exactly.
pow2_scale <- function(v) {
  m <- max(abs(v[is.finite(v)]), 0)
  if (!(m > 0)) return(1)
  k <- floor(log2(m))
  if (abs(k) <= 64) 1 else 2^k
}

# Level and slope of the local linear smoother at t: uniloclin inside the
# range of x, the end lines of uniloclin_exp outside it when extrapolate is
# TRUE.  Inputs are checked by the caller.
loclin_eval <- function(x, y, h, w, t, extrapolate = TRUE) {
  n <- length(x)
  # Level and slope are computed on x, t, h and y divided by powers of two
  # (exact), so that data of extreme magnitude neither overflow nor
  # underflow in the squared distances and centred sums: the level scales
  # back by sy, the slope by sy / sx.
  sx <- pow2_scale(x)
  sy <- pow2_scale(y)
  x <- x / sx; t <- t / sx; h <- h / sx; y <- y / sy
  level <- slope <- double(length(t))
  out <- if (extrapolate) t < min(x) | t > max(x) else logical(length(t))
  if (any(!out)) {
    r <- .C("uniloclin", n, y, x, h, w, sum(!out), t[!out],
            a = double(sum(!out)), b = double(sum(!out)), PACKAGE = "sparseindex")
    level[!out] <- r$a
    slope[!out] <- r$b
  }
  if (any(out)) {
    r <- .C("uniloclin_exp", n, y, x, h, w, sum(out), t[out],
            yhat = double(sum(out)), slope = double(sum(out)),
            PACKAGE = "sparseindex")
    level[out] <- r$yhat
    slope[out] <- r$slope
  }
  list(level = level * sy, slope = slope * (sy / sx))
}
