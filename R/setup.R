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
  sl <- tryCatch(screened_start(xc, y, w, "linear"), error = function(e) NULL)
  if (!is.null(sl)) out$linear_screen <- sl
  sp <- tryCatch(screened_start(xc, y, w, "phd"), error = function(e) NULL)
  if (!is.null(sp)) out$phd_screen <- sp
  out
}

# The start of a fit with more predictors than observations, from the
# candidates of start_candidates().  The short runs that compare the
# candidates (in-sample local residuals after a few iterations of the lasso
# at a small level) cannot tell them apart once p > n: from any start the
# direction fits the noise of every observation.  Where the link is even,
# that is a silent failure: the dense linear start, the ridge fit of y
# itself, wins although an even link leaves it with no information about
# the direction (u^2, n = 200, p = 1000: the constant model in 5 of 6
# replications), and the full phd start is noise at that p.  So the two
# screened starts, each with a handful of coefficients, are compared first
# by the leave-one-out errors that charge for those (joint_loo()), at
# Silverman's rule on their index: where the screened phd start predicts y
# better than the screened linear one, the link is taken to be even and
# that start is the only candidate; otherwise the link is informed by the
# linear fit and the dense candidates are compared as usual (they find a
# monotone link's direction better than a screen of four variables, which
# can miss a weak one: sin(u), n = 150, p = 500, 3 of 20 replications).
wide_start <- function(prob, cands) {
  scr <- c("linear_screen", "phd_screen")
  rest <- cands[setdiff(names(cands), scr)]
  if (!all(scr %in% names(cands))) return(if (length(rest)) rest else cands)
  e <- vapply(cands[scr], function(b) {
    q <- prob
    q$h <- default_h(prob, b)
    if (!(q$h > 0)) return(Inf)
    r <- tryCatch(joint_loo(q, b)$cvm, sparseindex_error = function(e) Inf)
    if (is.finite(r)) r else Inf
  }, 0)
  if (is.finite(e[[2L]]) && e[[2L]] < e[[1L]]) return(cands["phd_screen"])
  if (length(rest)) rest else cands["linear_screen"]
}

# A start on a screen of the predictors, for many more predictors than
# observations: "linear", the least-squares slope of y on the `k` predictors
# of largest |corr(y, x_j)|; "phd", the principal Hessian direction on the
# `k` predictors of largest max(|corr(y, x_j)|, |corr(y, x_j^2)|) (the
# second sees a symmetric link: for y = (x'b)^2 it is about 2 (Sigma b)_j^2
# over the spread).  Zero elsewhere.  The full phd estimates the p x p
# matrix E[y x x'] with a noise of spectral size about sqrt(p / n) times its
# signal (n = 200, p = 1000: its direction is nearly orthogonal to the truth
# of a u^2 link, as is the linear one, which an even link does not inform);
# on four predictors its mean |cos| to the truth there is 0.89 (0.85 on two,
# 0.87 on five, 0.45 on 38).  NULL where the screen is empty or the
# direction is not finite.
screened_start <- function(xc, y, w, type = c("linear", "phd"),
                           k = 4L) {
  type <- match.arg(type)
  n <- nrow(xc); p <- ncol(xc)
  sw <- sum(w)
  wcor <- function(z) {
    zc <- sweep(z, 2L, colSums(z * w) / sw)
    s <- sqrt(colSums(w * zc^2))
    ifelse(s > 0, abs(drop(crossprod(zc, w * (y - sum(w * y) / sw)))) / s, 0)
  }
  score <- wcor(xc)
  if (type == "phd") score <- pmax(score, wcor(xc^2))
  o <- order(score, decreasing = TRUE)
  keep <- utils::head(o[score[o] > 0], min(k, n - 2L))
  if (!length(keep)) return(NULL)
  xs <- xc[, keep, drop = FALSE]
  S <- crossprod(xs * w, xs) / sw
  S <- S + diag(1e-8 * max(mean(diag(S)), 1e-300), length(keep))
  if (type == "linear") {
    v <- solve(S, crossprod(xs, w * y) / sw)
  } else {
    L <- chol(S)
    M <- crossprod(xs * (w * y), xs) / sw
    A <- backsolve(L, t(backsolve(L, M, transpose = TRUE)), transpose = TRUE)
    e <- eigen((A + t(A)) / 2, symmetric = TRUE)
    v <- backsolve(L, e$vectors[, which.max(abs(e$values))])
  }
  b <- double(p)
  b[keep] <- v
  if (!all(is.finite(b)) || !any(b != 0)) return(NULL)
  fix_sign(unit(b))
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
