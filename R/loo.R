# Leave-one-out errors: of the link at a direction, and those that charge
# for the direction's own fit (the joint errors), put back on the scale of
# the response for the user.

# Leave-one-out errors of the link at direction beta (each observation
# predicted by the local line fitted without it), weighted: the mean
# sum w_i e_i^2 / sum w_i, its standard error, and the count of finite
# predictions.  The errors are those of the standardised response (unit
# spread): every choice made on them is then the same whatever the units of
# y, and stays finite where the squares of y itself would overflow or
# underflow (|y| beyond 1e154 or below 1e-154); report_errors() puts them on
# the scale of y for the user.  The zero direction predicts by the weighted
# mean of the others.
loo_error <- function(prob, beta) {
  y <- prob$y
  w <- prob$w
  if (all(beta == 0)) {
    a <- (sum(w * y) - w * y) / (sum(w) - w)
  } else {
    u <- drop(prob$x %*% beta)
    a <- engine_step(u, y, prob$x, w, prob$h, NULL, selfweight = 0L,
                     normal = FALSE, engine = prob$engine,
                     workspace = prob$workspace)$a
  }
  e2 <- (y - a)^2
  c(weighted_error(e2, w), list(e2 = e2))
}

# The leave-one-out errors of the directions in the columns of B, each
# distinct column computed once (along a path the relaxed refits of one
# support, and the zero direction, repeat): those of the link, or with
# `error = joint_loo` those that charge for the direction's own fit.
path_loo <- function(prob, B, error = loo_error) {
  key <- apply(B, 2L, function(b) paste(b, collapse = ","))
  first <- match(key, key)
  out <- vector("list", ncol(B))
  for (k in seq_len(ncol(B)))
    out[[k]] <- if (first[k] < k) out[[first[k]]] else error(prob, B[, k])
  out
}

# Leave-one-out errors of the whole fit at direction beta, the direction's
# own fit included.  The leave-one-out errors of the link (loo_error()) hold
# beta fixed although it was fitted to the same observations; with p - 1
# free coefficients against n observations that optimism is of the order
# p / n and grows as h shrinks, since a small bandwidth lets the direction
# bend the index to the noise.  Linearised about beta, the fitted values are
# those of a partially linear model, y ~ g(u) + Z delta with
# Z_i = g'(u_i) x_i P (P the projection orthogonal to beta: the length of
# the direction is not free), whose hat matrix is H = L + Q Q' (I - L), L
# the local linear smoother at the index and Q an orthonormal basis of the
# columns of (I - L) Z (Speckman's estimator).  The leave-one-out residual of
# a linear smoother is e_i / (1 - H_ii), e_i the in-sample residual.  Only
# the coefficients of the direction's support are free: those the lasso set
# to zero are held there, so that on a selected support the errors charge
# for the k - 1 coefficients fitted and not for the p - k left out.
#
# Returns what loo_error() returns: the weighted mean of the squared errors
# of the standardised response (Inf where a fit interpolates, H_ii at 1;
# where a local fit has no spread, the errors of the link), its standard
# error, the count of finite errors and the errors themselves (NA at rows of
# weight zero, which are not part of the fit).  The pieces of H come from
# the engine's kernel sums (R/hat.R): the smoother and its transpose applied
# to the k columns of Z and of Q, O(n^2 k) with the exact engine and
# O(n k) with the fast one, in memory O(n k); no n x n matrix is formed.
# Beyond `joint_free_rows` observations, with fewer than n / 50 free
# coefficients (the direction's support), the optimism is under 2% and the
# errors of the link are returned, as they are for the zero direction (the
# weighted mean, which has no direction to fit).  `nmax` is kept for
# callers that pass it; the errors are computed at any n.
joint_loo <- function(prob, beta, nmax = Inf) {
  if (!joint_needed(prob, beta, nmax)) return(loo_error(prob, beta))
  n_all <- nrow(prob$x)
  pos <- prob$w > 0
  x <- prob$x[pos, , drop = FALSE]; y <- prob$y[pos]; w <- prob$w[pos]
  u <- drop(x %*% beta)
  S <- beta != 0
  bS <- beta[S]
  XP <- x[, S, drop = FALSE] - tcrossprod(x[, S, drop = FALSE] %*% bS, bS) / sum(bS^2)
  op <- smoother_at_index(u, y, w, prob$h, engine = prob$engine)
  # A local fit with no weight at all (not even its own, which cannot
  # happen at a positive weight) or sums that are not finite: the errors
  # of the link say which observations cannot be predicted.  Fits without
  # spread are local constants (smoother_at_index()).
  if (!all(is.finite(op$alpha)) || !all(is.finite(op$beta)) ||
      !all(is.finite(op$slope))) return(loo_error(prob, beta))
  Z <- XP * op$slope
  Zt <- (Z - smoother_apply(op, Z)) * sqrt(w)
  q <- qr(Zt, tol = 1e-7)
  dL <- 1 - op$diag
  M <- double(length(u))
  if (q$rank > 0L) {
    Q <- qr.Q(q)[, seq_len(q$rank), drop = FALSE] / sqrt(w)
    # M_ii = [Q Q' W (I - L)]_ii with the weights undone:
    # rowSums(Q * Qw) - rowSums(Q * (L' Qw)).
    Qw <- Q * w
    M <- rowSums(Q * Qw) - rowSums(Q * smoother_transpose_apply(op, Qw))
  }
  # The error of observation i is e_i / (1 - H_ii) = r_i / (1 - m_i), with
  # r_i = e_i / (1 - L_ii) the leave-one-out error of the link (exact for a
  # local line, whose fit at u_i is a weighted least-squares fit) and
  # m_i = M_ii / (1 - L_ii) the share of the rest that the direction's fit
  # takes.  The link's errors are those of the other observations' local
  # line (from the same kernel sums, or where an observation's own weight
  # dominates its fit, from the engine's leave-one-out fit): an observation
  # far out on the index against h has L_ii within rounding of 1 and e_i
  # near 0, and their ratio e_i / (1 - L_ii) would be 0 / 0, read as
  # interpolation.  There the
  # direction has nothing left to fit (m_i taken as 0); it interpolates
  # observation i when m_i reaches 1.
  # Where the link itself has no leave-one-out prediction (the fast engine
  # gives none to an observation with no other within 10 h), the error is
  # left out of the mean, as loo_error() leaves it out, rather than read as
  # interpolation.
  link <- if (!anyNA(op$loo)) (y - op$loo)^2 else loo_error(prob, beta)$e2[pos]
  m <- ifelse(dL > 1e-8, M / dL, 0)
  r2 <- link / (1 - m)^2
  r2[!(m < 1 - 1e-8) & !is.na(link)] <- Inf
  e2 <- rep(NA_real_, n_all)
  e2[pos] <- r2
  out <- c(weighted_error(e2, prob$w), list(e2 = e2))
  # A fit that interpolates an observation has no finite error there: the
  # mean is infinite, over every observation.
  if (any(r2 == Inf, na.rm = TRUE)) {
    out$cvm <- Inf
    out$nfinite <- sum(pos)
  }
  out
}

# Whether joint_loo() charges for the direction's fit at beta (see there),
# or returns the errors of the link: not for the zero direction, nor beyond
# `joint_free_rows` observations with fewer than n / 50 free coefficients,
# nor beyond `nmax` observations (no limit unless a caller sets one).
joint_needed <- function(prob, beta, nmax = Inf) {
  n <- nrow(prob$x)
  !(all(beta == 0) || n > nmax ||
    (n > ctl(prob)$joint_free_rows && sum(beta != 0) < n / 50))
}

# The mean of the errors of joint_loo(): Inf where a fit interpolates.
joint_loo_error <- function(prob, beta, nmax = Inf)
  joint_loo(prob, beta, nmax)$cvm

# Mean squared errors and their standard errors, computed on the
# standardised response, on the scale of y (whose spread is yscale): what
# the user reads in a path or a cross-validation.  Squares of a response
# beyond about 1e154 are not representable and read Inf there, as the
# residual sum of squares of lm() would; the choices were made before.
report_errors <- function(e, yscale) e * yscale^2

# The weighted mean of squared errors e2 over the finite ones of positive
# weight, its standard error (with unit weights the standard deviation over
# the square root of their number) and their count; NA without any.
weighted_error <- function(e2, w) {
  ok <- is.finite(e2) & w > 0
  if (!any(ok)) return(list(cvm = NA_real_, cvsd = NA_real_, nfinite = 0L))
  sw <- sum(w[ok])
  m <- sum(w[ok] * e2[ok]) / sw
  se <- sqrt(sum(w[ok]^2 * (e2[ok] - m)^2) / (1 - sum(w[ok]^2) / sw^2)) / sw
  list(cvm = m, cvsd = se, nfinite = sum(ok))
}
