#' Outer-product-of-gradients direction
#'
#' Estimates the gradient of the regression of `y` on `x` at every
#' observation by a local lasso, and from these gradients the
#' outer-product-of-gradients (OPG) estimate of a single-index direction:
#' the leading eigenvector of \eqn{\sum_i b_i b_i^\top}{sum_i b_i b_i'}.
#'
#' The local fit at observation \eqn{i} is the lasso of `y` on `x`, centred,
#' with Gaussian kernel weights \eqn{\exp(-\|x_j - x_i\|^2 / (2h^2))}{exp(-|x_j - x_i|^2 / (2 h^2))}
#' about \eqn{x_i} scaled to sum 1, observation \eqn{i} itself left out, at
#' the level `lambda`. [sindex()] uses this direction, computed on the
#' standardised predictors with the default `h` and `lambda`, as its start.
#'
#' @param x numeric matrix of predictors (n rows, p columns; a vector for
#'   one predictor).
#' @param y numeric response of length n.
#' @param h bandwidth in the space of `x`, a positive number. The default is
#'   the normal-reference (Silverman) rule for p dimensions,
#'   \eqn{(4/(p+2))^{1/(p+4)} n^{-1/(p+4)} \bar s}{(4/(p+2))^(1/(p+4)) n^(-1/(p+4)) s},
#'   with \eqn{\bar s}{s} the root mean variance of the columns of `x`
#'   (1 for standardised predictors), raised where needed to a quarter of
#'   the typical nearest-neighbour distance under a normal reference,
#'   \eqn{\bar s \sqrt{2 q_p(1/n)} / 4}{s sqrt(2 qchisq(1/n, p)) / 4}
#'   (\eqn{q_p}{qchisq(, p)} the quantile of the chi-squared distribution
#'   with p degrees of freedom: two independent points of p standard normal
#'   coordinates are \eqn{\sqrt 2}{sqrt(2)} times a chi variable apart, and
#'   the nearest of n lies near its 1/n quantile). The rule alone shrinks
#'   towards 1 as p grows while distances grow like \eqn{\sqrt{2p}}{sqrt(2 p)}:
#'   at p = 2000 every kernel weight between distinct observations would
#'   underflow to 0. The floor keeps the nearest neighbour's weight near
#'   \eqn{e^{-8}}{exp(-8)} at any p; it takes over from the rule at about
#'   p = 12 to 15 for n from 40 to 1000.
#' @param lambda non-negative lasso level of the local fits, on the scale of
#'   the weighted covariances of `x` and `y`. The default,
#'   \eqn{0.01\, \mathrm{sd}(y) \bar s}{0.01 sd(y) s}, is small: it keeps the
#'   local fits well posed without selecting much.
#' @return A list with components
#'   \item{direction}{the OPG direction: unit length, its largest absolute
#'     coefficient positive, named by the columns of `x`;}
#'   \item{gradients}{the n x p matrix of local gradients, one row per
#'     observation;}
#'   \item{values}{the eigenvalues of \eqn{\sum_i b_i b_i^\top / n}{sum_i b_i b_i' / n},
#'     decreasing (with more predictors than finite gradients, computed
#'     from the singular values of the gradients, and 0 beyond their
#'     number);}
#'   \item{h, lambda}{the bandwidth and level used.}
#'   Observations whose local fit is not finite (every neighbour's weight
#'   underflows: `h` too small) are left out of the direction, with a warning;
#'   when none is finite, or every gradient is zero (`lambda` too large), it is
#'   an error.
#' @seealso [sindex()]
#' @examples
#' x <- as.matrix(sindex_sim[, -1])
#' o <- opg(x, sindex_sim$y)
#' round(o$direction, 3)
#' attr(sindex_sim, "beta")
#' @export
opg <- function(x, y, h = NULL, lambda = NULL) {
  x <- check_matrix(x, "x", min_rows = 3L)
  n <- nrow(x)
  y <- check_vector(y, "y", n)
  if (all(y == y[1L])) stop_arg("`y` is constant: there is no direction to find")
  # The kernel weights measure distances in the units of the columns, so
  # columns too different in size cannot be represented together.
  check_column_sizes(x, "x", "the kernel weights of opg() measure distances in their units")
  # The local fits are equivariant: x / a and y / b at h / a and
  # lambda / (a b) give the gradients times a / b and the same direction.
  # Data of extreme size are brought to ordinary size by powers of two
  # (exact, and none for data of ordinary size), so that their variances
  # and the fits' cross-products neither overflow nor underflow.
  ax <- size_pow2(max(abs(x)))
  ay <- size_pow2(max(abs(y)))
  if (ax != 1) x <- x / ax
  if (ay != 1) y <- y / ay
  s <- sqrt(mean(apply(x, 2L, stats::var)))
  if (is.null(h)) {
    if (!(s > 0)) stop_arg("`x` has no spread: every column is constant")
    hs <- opg_bandwidth(n, ncol(x)) * s
    h <- hs * ax
  } else {
    h <- check_scalar(h, "h", positive = TRUE)
    hs <- h / ax
  }
  if (is.null(lambda)) {
    ls <- 0.01 * stats::sd(y) * s
    lambda <- ls * ax * ay
  } else {
    lambda <- check_scalar(lambda, "lambda", nonnegative = TRUE)
    ls <- lambda / ax / ay
  }
  out <- opg_fit(x, y, hs, ls, caller = "opg")
  if (ax != 1 || ay != 1) {
    out$gradients <- out$gradients * (ay / ax)
    out$values <- out$values * (ay / ax)^2
  }
  out$h <- h
  out$lambda <- lambda
  out
}

# The default bandwidth for p-dimensional kernel smoothing of n points with
# unit spread: the normal-reference rule, but at least a quarter of the
# distance at which a point expects its nearest neighbour under the normal
# reference.  For standard normal coordinates |x_i - x_j|^2 / 2 is
# chi-squared with p degrees of freedom, and the nearest of n - 1 others lies
# near its 1/n quantile; a bandwidth of a quarter of that distance gives the
# nearest neighbour the weight exp(-8).  The rule alone tends to 1 as p
# grows, while the distances grow like sqrt(2 p): at p = 2000 every weight
# exp(-d^2 / (2 h^2)) between distinct points underflows.  At few
# predictors (p up to about 10) the rule is the larger and stands.
opg_bandwidth <- function(n, p) {
  rule <- (4 / (p + 2))^(1 / (p + 4)) * n^(-1 / (p + 4))
  nearest <- sqrt(2 * stats::qchisq(1 / max(n, 2), p))
  max(rule, nearest / 4)
}

# OPGlasso and the leading eigenvector of the outer products of the local
# gradients.  Inputs are checked by the caller.
opg_fit <- function(x, y, h, lambda, caller) {
  n <- nrow(x); p <- ncol(x)
  # p * n in double: the product can pass the largest integer.  With more
  # predictors than observations the same gradients come from a lasso that
  # never forms the p x p matrix of each local fit (n^2 p^2 in all).
  B <- if (p > n) .Call("si_opg_wide", x, y, h, lambda, PACKAGE = "sparseindex")
       else matrix(.C("OPGlasso", n, p, y, x, h, lambda,
                      B = double(as.double(p) * n), PACKAGE = "sparseindex")$B, p, n)
  ok <- colSums(!is.finite(B)) == 0L
  if (!any(ok))
    stop_arg(caller, ": no local gradient is finite (every neighbour's kernel ",
             "weight underflows); increase `h`")
  if (!all(ok))
    warning(caller, ": ", sum(!ok), " of ", n, " local gradients are not ",
            "finite and are left out; consider a larger `h`", call. = FALSE)
  Bok <- B[, ok, drop = FALSE]
  if (all(Bok == 0))
    stop_arg(caller, ": every local gradient is zero; lower `lambda`")
  if (p > ncol(Bok)) {
    # More predictors than gradients: sum_i b_i b_i' / n has rank at most the
    # number of gradients, and its leading eigenvector is the first left
    # singular vector of B / sqrt(n), found in O(p m^2) instead of the O(p^3)
    # of a full p x p eigendecomposition; the other eigenvalues are 0.
    sv <- svd(Bok / sqrt(n), nu = 1L, nv = 0L)
    e <- list(vectors = sv$u, values = c(sv$d^2, rep(0, p - length(sv$d))))
  } else {
    e <- eigen(tcrossprod(Bok) / n, symmetric = TRUE)
  }
  nm <- colnames(x) %||% paste0("x", seq_len(p))
  grad <- t(B)
  dimnames(grad) <- list(rownames(x), nm)
  list(direction = stats::setNames(fix_sign(unit(e$vectors[, 1L])), nm),
       gradients = grad, values = e$values, h = h, lambda = lambda)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Unit Euclidean length.  A vector whose sum of squares underflows to 0 or
# overflows is first brought to a largest absolute value of 1.
unit <- function(b) {
  len <- sqrt(sum(b^2))
  if (len > 0 && is.finite(len)) return(b / len)
  b <- b / max(abs(b))
  b / sqrt(sum(b^2))
}

# The sign that makes the largest absolute coefficient (the first of ties)
# positive.
fix_sign <- function(b) if (b[which.max(abs(b))] < 0) -b else b
