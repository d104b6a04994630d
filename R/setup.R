# What a fit starts from: the standardised problem, the candidate start
# directions and the bandwidth.

# Weighted centre and spread of the columns of x, the weights read as
# frequencies: the spread of integer weights is that of the data with rows
# repeated (denominator sum(w) - 1).  A column's values are scaled by their
# largest magnitude before squaring, so that neither huge nor tiny values
# overflow or underflow.  Where a weighted sum overflows (values near the
# largest double, or weights above 1), the centre is taken as the convex
# combination with the weights normalised to sum 1, whose partial sums
# never exceed the largest |value|, and the deviations are formed in halves.
# A column at a time (the sums of colSums(x * w), in the same order), so
# that no n x p temporary is made.
weighted_moments <- function(x, w) {
  sw <- sum(w)
  den <- if (sw > 2) sw - 1 else sw
  colsum <- function(f) vapply(seq_len(ncol(x)), function(k) sum(x[, k] * f), 0)
  center <- colsum(w) / sw
  huge <- !is.finite(center)
  if (any(huge)) center[huge] <- colsum(w / sw)[huge]
  scale <- vapply(seq_len(ncol(x)), function(k) {
    v <- x[, k] - center[k]
    m <- max(abs(v))
    if (!is.finite(m)) return(2 * weighted_moments(matrix(x[, k] / 2), w)$scale)
    if (m == 0) 0 else m * sqrt(sum(w * (v / m)^2) / den)
  }, 0)
  list(center = center, scale = scale)
}

# A weighted sum of squares sum(w v^2) as scale^2 * ss, with v divided by
# its largest magnitude before squaring: the root sqrt(sum(w v^2) / d) is
# then scale * sqrt(ss / d), finite and accurate for any finite v, where the
# plain sum overflows beyond |v| of about 1e154 and underflows below 1e-154.
scaled_ss <- function(v, w) {
  m <- max(abs(v[w > 0]), 0)
  if (!is.finite(m) || m == 0) return(list(scale = m, ss = if (m == 0) 0 else sum(w * v^2)))
  list(scale = m, ss = sum(w * (v / m)^2))
}

# Column names: missing ones (NULL, NA or "") are named by position; names
# that repeat are an error naming them (check_colnames()), since
# predictions match columns by name.
fit_colnames <- function(x) colnames(check_colnames(x, "x"))

# The standardised problem of a fit: predictors (standardised unless
# `standardize` is FALSE), the response centred and scaled to unit spread,
# the weights, and the constants to undo both.  Stops at constant or
# collinear predictors, naming them.
#
# Memory: at large n the predictors dominate, and beside the caller's x this
# holds one n x p matrix (the standardised copy, which the fit keeps) and a
# column at a time; check_collinear() a copy of the rows of positive weight
# while it runs, where some weights are 0.
fit_problem <- function(x, y, w, standardize, method) {
  n <- nrow(x); p <- ncol(x)
  vnames <- fit_colnames(x)
  pos <- w > 0
  if (sum(pos) < 3L)
    stop_arg("`weights` must be positive for at least 3 observations")
  my <- weighted_moments(matrix(y), w)
  if (!(my$scale > 0)) stop_arg("`y` is constant: there is no direction to find")
  # The fit works on y centred and scaled to unit spread, so any spread
  # that is a normal, finite number will do.
  if (!is.finite(my$scale) || my$scale < 1e-300 || my$scale > 1e300)
    stop_arg("the spread of `y` is ", format(my$scale, digits = 3),
             ", outside [1e-300, 1e300]; rescale `y`")
  ys <- (y - my$center) / my$scale

  mx <- weighted_moments(x, w)
  const <- !(mx$scale > 0)
  if (all(const) && !standardize) stop_arg("every column of `x` is constant")
  if (any(const) && standardize)
    stop_arg("predictor", if (sum(const) > 1L) "s", " ",
             toString(paste0("`", vnames[const], "`")),
             if (sum(const) > 1L) " have" else " has",
             " zero variance and cannot be standardised",
             "; remove ", if (sum(const) > 1L) "them" else "it")
  if (standardize) {
    center <- mx$center
    scale <- mx$scale
    # (x - center) / scale, column by column, in one copy of x.
    xs <- x
    if (!is.double(xs)) storage.mode(xs) <- "double"
    for (k in seq_len(p)) xs[, k] <- (x[, k] - center[k]) / scale[k]
  } else {
    check_magnitude(max(mx$scale), "the largest spread of the columns of `x`",
                    "`x` or use `standardize = TRUE`")
    sc <- mx$scale[mx$scale > 0]
    if (max(sc) / min(sc) > 1e3)
      warning("sindex: the spreads of the predictors range from ",
              signif(min(sc), 3), " to ", signif(max(sc), 3), " (ratio ",
              signif(max(sc) / min(sc), 2), "), and with `standardize = ",
              "FALSE` one bandwidth on the raw index cannot serve them all; ",
              "use `standardize = TRUE`", call. = FALSE)
    center <- rep(0, p)
    scale <- rep(1, p)
    xs <- x
  }
  dimnames(xs) <- list(rownames(x), vnames)
  check_collinear(if (all(pos)) xs else xs[pos, , drop = FALSE], vnames, method)
  if (8 * as.double(n) * p >= 2^24) gc(verbose = FALSE)  # see reclaim()
  list(x = xs, y = ys, w = w, center = stats::setNames(center, vnames),
       scale = stats::setNames(scale, vnames), ycenter = my$center,
       yscale = my$scale, vnames = vnames, standardize = standardize)
}

# Predictors that repeat another (up to sign and scale), and, for least
# squares, any exact linear dependence: the direction is then not
# determined.  Named in the message, as lm() names aliased coefficients.
check_collinear <- function(xs, vnames, method) {
  n <- nrow(xs); p <- ncol(xs)
  if (p > 1L) {
    # The correlations (cor() forms them without a copy of xs; a constant
    # column has none, NA).
    R <- abs(suppressWarnings(stats::cor(xs)))
    R[is.na(R)] <- 0
    R[lower.tri(R, diag = TRUE)] <- 0
    hit <- which(R > 1 - 1e-10, arr.ind = TRUE)
    if (nrow(hit))
      stop_arg("predictor `", vnames[hit[1L, 2L]], "` is a copy of `",
               vnames[hit[1L, 1L]], "` (up to sign and scale); the direction ",
               "cannot tell them apart: remove one")
  }
  if (method == "sim") {
    if (p >= n - 1L)
      stop_arg("method \"sim\" needs fewer predictors (p = ", p, ") than ",
               "observations less one (n = ", n, "); use method \"smave\" ",
               "or \"plix\", which select variables")
    q <- qr(sweep(xs, 2L, colMeans(xs)), tol = 1e-9)
    if (q$rank < p) {
      alias <- vnames[q$pivot[seq.int(q$rank + 1L, p)]]
      stop_arg("the predictors are linearly dependent: ",
               toString(paste0("`", alias, "`")), if (length(alias) > 1L)
               " are combinations" else " is a combination",
               " of the others; remove ", if (length(alias) > 1L) "them" else
               "it", " (method \"sim\" cannot determine the direction)")
    }
  }
  invisible(NULL)
}

# Candidate start directions on the standardised problem, all unit length:
#   opg     the outer-product-of-gradients direction (opg()), computed on at
#           most `opg_max` observations taken at evenly spaced positions of
#           the data (deterministic; OPG costs O(n^2 p^2));
#   linear  the weighted least-squares (ridge when p >= n) slope of y on x,
#           the best linear index;
#   phd     the principal Hessian direction: the leading eigenvector (by
#           absolute eigenvalue) of E[y x x'] relative to the covariance of
#           x, which finds even links that the other two miss.
# Starts that fail or are not finite are left out.
start_candidates <- function(prob, opg_max = ctl(prob)$opg_rows) {
  x <- prob$x; y <- prob$y; w <- prob$w
  n <- nrow(x); p <- ncol(x)
  out <- list()
  rows <- unique(round(seq(1, n, length.out = min(n, opg_max))))
  rows <- rows[w[rows] > 0]
  o <- tryCatch(suppressWarnings(
         opg_fit(x[rows, , drop = FALSE], y[rows],
                 opg_bandwidth(length(rows), p) *
                   sqrt(mean(apply(x[rows, , drop = FALSE], 2L, stats::var))),
                 0.01, caller = "sindex")$direction),
         error = function(e) NULL)
  if (!is.null(o) && all(is.finite(o))) out$opg <- unname(o)
  sw <- sum(w)
  xc <- sweep(x, 2L, colSums(x * w) / sw)
  if (p > n) return(c(out, wide_starts(xc, y, w)))
  S <- crossprod(xc * w, xc) / sw
  ridge <- if (p < n - 1L) 1e-8 else 0.1
  S <- S + diag(ridge * max(mean(diag(S)), 1e-300), p)
  lin <- tryCatch(solve(S, crossprod(xc, w * y) / sw), error = function(e) NULL)
  if (!is.null(lin) && all(is.finite(lin)) && any(lin != 0))
    out$linear <- fix_sign(unit(drop(lin)))
  L <- tryCatch(chol(S), error = function(e) NULL)
  if (!is.null(L)) {
    M <- crossprod(xc * (w * y), xc) / sw
    A <- backsolve(L, t(backsolve(L, M, transpose = TRUE)), transpose = TRUE)
    e <- eigen((A + t(A)) / 2, symmetric = TRUE)
    v <- e$vectors[, which.max(abs(e$values))]
    ph <- backsolve(L, v)
    if (all(is.finite(ph)) && any(ph != 0)) out$phd <- fix_sign(unit(ph))
  }
  out
}

# The linear and phd starts of start_candidates() with more predictors than
# observations, computed in n dimensions: the same directions (to rounding)
# without the p x p covariance, its factor and its eigendecomposition
# (p^3 each).  With F = diag(sqrt(w / sum(w))) xc, the covariance is F'F,
# the ridge r one tenth of its mean diagonal, trace(FF') / p, and
#   linear: (F'F + r I)^-1 F't = F' (FF' + r I)^-1 t,  t = sqrt(w / sum(w)) y;
#   phd:    the generalised eigenvector of F' diag(y) F phi = lambda (F'F + r I) phi
#           of largest |lambda|.  For lambda != 0, phi lies in the row space
#           of F: with FF' = U diag(s^2) U' (the s^2 above rounding) and
#           phi = F' U diag(1 / s) N b, N = diag(1 / sqrt(s^2 + r)), the
#           pencil becomes the symmetric k x k eigenproblem
#           N S U' diag(y) U S N b = lambda b  (S = diag(s)).
wide_starts <- function(xc, y, w) {
  n <- nrow(xc); p <- ncol(xc)
  out <- list()
  sw <- sum(w)
  rw <- sqrt(w / sw)
  F <- xc * rw
  FF <- tcrossprod(F)
  r <- 0.1 * max(sum(diag(FF)) / p, 1e-300)
  t <- rw * y
  lin <- tryCatch(drop(crossprod(F, solve(FF + diag(r, n), t))),
                  error = function(e) NULL)
  if (!is.null(lin) && all(is.finite(lin)) && any(lin != 0))
    out$linear <- fix_sign(unit(lin))
  ev <- tryCatch(eigen(FF, symmetric = TRUE), error = function(e) NULL)
  if (is.null(ev)) return(out)
  keep <- ev$values > max(ev$values) * n * .Machine$double.eps
  if (!any(keep)) return(out)
  U <- ev$vectors[, keep, drop = FALSE]
  s <- sqrt(ev$values[keep])
  f <- s / sqrt(s^2 + r)
  B <- f * crossprod(U, y * U) * rep(f, each = length(f))
  e <- eigen((B + t(B)) / 2, symmetric = TRUE)
  b <- e$vectors[, which.max(abs(e$values))]
  ph <- drop(crossprod(F, U %*% (b / sqrt(s^2 + r) / s)))
  if (all(is.finite(ph)) && any(ph != 0)) out$phd <- fix_sign(unit(ph))
  out
}

# The default bandwidth: Silverman's rule on the index u = x beta,
# 1.06 sd(u) n^(-1/5), with n the sum of the weights.
default_h <- function(prob, beta) {
  u <- drop(prob$x %*% beta)
  sd_u <- weighted_moments(matrix(u), prob$w)$scale
  1.06 * sd_u * sum(prob$w)^(-1 / 5)
}

# The threads of one engine call on n observations: one below 1000, where
# starting a team of threads costs more than the sums (a call takes well
# under a millisecond), si_threads() above.
engine_threads <- function(n) if (n < 1000L) 1L else si_threads()
