# The seam between the fitting functions and the compiled sums: everything a
# fit needs from the kernel on the index goes through engine_step() (local
# lines, their criterion and the normal equations of the index step) and
# engine_link() (the link at new points).
#
# Observation weights w enter as row duplication would: the local fit centred
# at observation j weighs observation i by w_i K_ij, with
# K_ij = exp(-(u_i - u_j)^2 / (2 h^2)) (K_jj = 1, or 0 when observation j is
# left out of its own fit), normalised to sum 1 over i; and the criterion and
# the normal equations weigh the fit centred at j by w_j:
#   Q(beta) = sum_j w_j sum_i W_ij (y_i - a_j - b_j (x_i - x_j)'beta)^2,
#   W_ij = w_i K_ij / sum_l w_l K_lj.
# With unit weights this is the criterion of the library's whole iterations.
#
# This version is the reference: it forms the n x n weights in R and hands
# them to the library's half-steps.

# One link half-step at the index u and, with normal = TRUE, the normal
# equations of the index half-step that follows it.  `level` NULL gives
# least-squares local lines (a slope that is not finite where a local fit has
# no spread); a number gives lasso-shrunk local slopes at that level, on the
# scale of the normalised weights (slope 0 where a fit has no spread).
# Returns a, b, rss (the weighted sum over j of the local residual sums of
# squares, sum_j w_j sum_i W_ij (y_i - a_j - b_j (u_i - u_j))^2), sumb
# (sum_j w_j |b_j| over the finite slopes), and G and c.
engine_step <- function(u, y, X, w, h, level = NULL, selfweight = 1L,
                        normal = TRUE, engine = "exact") {
  n <- length(u)
  K <- exp(-0.5 / (h * h) * outer(u, u, "-")^2)
  diag(K) <- as.double(selfweight)
  W <- K * w
  W <- W / rep(colSums(W), each = n)
  lines <- if (is.null(level))
    dotc("sim_beta2ab", n, 0L, y, u, W, a = double(n), b = double(n),
         NAOK = TRUE)
  else
    dotc("plix_beta2ab", n, 0L, y, u, W, level, a = double(n), b = double(n),
         NAOK = TRUE)
  a <- lines$a
  b <- lines$b
  bf <- ifelse(is.finite(b), b, 0)
  R <- y - rep(a, each = n) - rep(bf, each = n) * (u - rep(u, each = n))
  rss <- sum(w * colSums(W * R^2))
  out <- list(a = a, b = b, rss = rss, sumb = sum(w * abs(bf)))
  if (normal) {
    p <- ncol(X)
    ne <- dotc("cal_xwx_xwy", n, p, y, X, W * rep(w, each = n), a, b,
               G = double(p * p), c = double(p), NAOK = TRUE)
    out$G <- matrix(ne$G, p, p)
    out$c <- ne$c
  }
  out
}

# The fitted link and its slope at new index values t: the local linear
# smoother of y on the training index u with prior weights w (see
# local_linear()).
engine_link <- function(u, y, w, h, t, extrapolate = TRUE, engine = "exact")
  loclin_eval(u, y, h, w, t, extrapolate)
