# The linear operators of the link smoother through the engines: kernel
# sums, the equivalent kernels of the local lines, the smoother and its
# transpose applied to vectors.  They serve the joint leave-one-out errors
# (R/loo.R), the variance sums of predict() and the traces of the smoother
# matrix (R/predict.R), so that no n x n matrix is ever formed in R.
#
# The local line centred at c weighs observation i by k_i = w_i K(u_i, c),
# K(u, c) = exp(-(u - c)^2 / (2 h^2)).  With S_k = sum_i k_i (u_i - c)^k,
# dbar = S_1 / S_0 and Suu = S_2 - S_1 dbar, its level at a point t is
# sum_i l_i(t) y_i with the equivalent kernel
#   l_i(t) = k_i / S_0 + (t - c - dbar) k_i (u_i - c - dbar) / Suu
#          = k_i (alpha + beta (u_i - c)),
#   alpha = 1 / S_0 - tau dbar / Suu,  beta = tau / Suu,  tau = t - c - dbar
# (its slope: tau replaced by 1 and 1 / S_0 by 0).  Every operator below is
# therefore a handful of kernel sums, which the exact engine forms term by
# term (O(n m), src/engine/hat.cpp) and the fast engine by its transform
# (O(n + m), src/fast), each within 1e-10 of the exact sum relative to the
# sum of its absolute terms.

# Sums F_k(t_j) = sum_i q_is K(u_i, t_j) (u_i - t_j)^k, k = 0 .. kmax[s], for
# the columns q_s of q (n rows), at the targets t, through the engine; with
# leave_out (t = u) the target's own term is left out.  A matrix with one
# row per target and columns F_0 .. F_kmax[s] for each s in turn.
kernel_sums <- function(u, q, kmax, t, h, leave_out = FALSE, engine = "exact") {
  engine <- check_choice(engine, c("exact", "fast"), "engine")
  u <- as.double(u)
  t <- as.double(t)
  q <- matrix(as.double(q), nrow = length(u))
  kmax <- as.integer(kmax)
  threads <- engine_threads(max(length(u), length(t)))
  out <- if (engine == "exact")
    .Call("si_exact_sums", u, q, kmax, t, as.double(h), isTRUE(leave_out),
          threads, PACKAGE = "sparseindex")
  else
    .Call("si_fast_sums", u, q, kmax, t, as.double(h), isTRUE(leave_out),
          threads, fast_direct(), PACKAGE = "sparseindex")
  if (isTRUE(attr(out, "interrupted"))) si_interrupt()
  t(out)
}

# alpha and beta of the equivalent kernel (see above) from the weight sums
# S (a matrix with columns S_0, S_1, S_2 about the centres) for the level at
# offset `off` = t - c from the centre, or (slope = TRUE) for the slope.
# A fit without spread (Suu not above 1e-14 h^2 S_0, below the accuracy of
# the sums) gets NaN.
kernel_coefficients <- function(S, off, h, slope = FALSE) {
  S0 <- S[, 1L]
  dbar <- S[, 2L] / S0
  Suu <- S[, 3L] - S[, 2L] * dbar
  Suu[!(Suu > 1e-14 * h * h * S0)] <- NaN
  if (slope) return(list(alpha = -dbar / Suu, beta = 1 / Suu))
  tau <- off - dbar
  list(alpha = 1 / S0 - tau * dbar / Suu, beta = tau / Suu)
}

# alpha and beta of the local lines at the training index (offset 0) from
# their weight sums S, a line without spread (no other observation within
# reach, see smoother_at_index()) taken as the local constant, its own
# value: alpha = 1 / S0, beta = 0.  `flat` marks those.
index_coefficients <- function(S, h) {
  co <- kernel_coefficients(S, 0, h)
  co$flat <- is.na(co$alpha) & S[, 1L] > 0
  co$alpha[co$flat] <- 1 / S[co$flat, 1L]
  co$beta[co$flat] <- 0
  co
}

# sum_i l_i(t)^2 / w_i for the equivalent kernels centred at `centre` with
# coefficients (alpha, beta) at each point: with k_i^2 / w_i = w_i
# K(u_i, c; h / sqrt(2)), the quadratic alpha^2 A_0 + 2 alpha beta A_1 +
# beta^2 A_2 in the sums A_k of w at the bandwidth h / sqrt(2).
kernel_square_sums <- function(u, w, h, centre, co, engine = "exact") {
  A <- kernel_sums(u, w, 2L, centre, h / sqrt(2), engine = engine)
  a <- co$alpha
  b <- co$beta
  pmax(a * a * A[, 1L] + 2 * a * b * A[, 2L] + b * b * A[, 3L], 0)
}

# The smoother at the training index u (the local line centred at each u_j,
# its own observation included) as an operator: its coefficients alpha_j,
# beta_j, the diagonal L_jj = w_j alpha_j, and the least-squares slopes of
# the local lines of y.  A line without spread (no other observation within
# reach of u_j: beyond about 8.5 h here, where the others' weights fall
# below 1e-14 of its own; beyond 10 h with the fast engine, which drops
# them) is the local constant, its own value (alpha_j = 1 / S0_j,
# beta_j = 0, slope 0): its fit interpolates, L_jj = 1 to rounding, as the
# line through it and its far neighbours would.
smoother_at_index <- function(u, y, w, h, engine = "exact") {
  F <- kernel_sums(u, cbind(w, w * y), c(2L, 1L), u, h, engine = engine)
  S <- F[, 1:3, drop = FALSE]
  co <- index_coefficients(S, h)
  sl <- kernel_coefficients(S, 0, h, slope = TRUE)
  slope <- sl$alpha * F[, 4L] + sl$beta * F[, 5L]
  slope[co$flat] <- 0
  # The leave-one-out line at u_j from the same sums, its own term taken
  # out (it adds w_j to S0 and w_j y_j to the level's sum, nothing to the
  # others): exact in arithmetic, and within a digit or two of rounding
  # where the others carry at least a tenth of the weight and their spread
  # about their mean is at least a tenth of that mean's distance from u_j
  # (the raw moments about u_j then cancel little); NA elsewhere (a fit
  # resting on its own observation, or on others far off to one side),
  # where the engine's own leave-one-out fit is needed.
  S0 <- S[, 1L] - w
  ok <- S0 > 0.1 * S[, 1L]
  xbar <- S[, 2L] / S0
  ybar <- (F[, 4L] - w * y) / S0
  sxx <- S[, 3L] / S0 - xbar^2
  sxy <- F[, 5L] / S0 - xbar * ybar
  b <- sxy / sxx
  loo <- ybar - xbar * b
  loo[!(ok & sxx > 0.01 * xbar^2 & sxx > 1e-14 * h * h & is.finite(loo))] <- NA
  list(u = u, w = w, h = h, engine = engine, alpha = co$alpha, beta = co$beta,
       diag = w * co$alpha, slope = slope, loo = loo)
}

# L z for the columns of z (n x k): the local lines of each column at u.
smoother_apply <- function(op, z) {
  z <- as.matrix(z)
  k <- ncol(z)
  F <- kernel_sums(op$u, op$w * z, rep(1L, k), op$u, op$h, engine = op$engine)
  op$alpha * F[, 2L * seq_len(k) - 1L, drop = FALSE] +
    op$beta * F[, 2L * seq_len(k), drop = FALSE]
}

# L' v for the columns of v (n x k): (L' v)_i = sum_j L_ji v_j
# = w_i (sum_j K_ij alpha_j v_j + sum_j K_ij beta_j v_j (u_i - u_j)), the
# second a first-power sum of the sources u_j about the target u_i with its
# sign turned.
smoother_transpose_apply <- function(op, v) {
  v <- as.matrix(v)
  k <- ncol(v)
  F <- kernel_sums(op$u, cbind(op$alpha * v, op$beta * v),
                   c(rep(0L, k), rep(1L, k)), op$u, op$h, engine = op$engine)
  f0 <- F[, seq_len(k), drop = FALSE]
  f1 <- F[, k + 2L * seq_len(k), drop = FALSE]
  op$w * (f0 - f1)
}
