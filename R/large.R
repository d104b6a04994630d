# Large samples: the choices of a fit (start, bandwidth, adaptive weights,
# penalty scale and level) made on a subsample, the direction then fitted on
# every row.
#
# A default fit makes a few hundred passes over the data, nearly all of them
# to choose: three starts, eight bandwidths, a first path for the adaptive
# weights, the bisection of the penalty scale and a path of twenty levels.
# None of these choices needs every row of a large sample.  The sampling
# error of a choice made on m rows is that of m rows, but what is chosen --
# a support, a bandwidth on the rate n^(-1/5), a start inside the basin of
# the fit -- changes little once m is in the thousands, while the direction
# itself is estimated on all n rows (as mgcv's bam() starts a large fit from
# a fit to a sample).  The subsample is deterministic: rows at evenly spaced
# positions, so a fit is reproducible without a seed.

# The rows of the tuning subsample of n rows: NULL (every row) when n is at
# most m.
tuning_rows <- function(n, m) {
  if (!is.finite(m) || n <= m) return(NULL)
  unique(as.integer(round(seq(1, n, length.out = m))))
}

# The problem restricted to the rows `rows`, with the engine an "auto"
# choice would take at its size.
sub_problem <- function(prob, rows, engine_arg) {
  q <- prob
  q$x <- prob$x[rows, , drop = FALSE]
  q$y <- prob$y[rows]
  q$w <- prob$w[rows]
  q$engine <- engine_choice(engine_arg, length(rows), ncol(prob$x))
  # The exact engine's scratch: the whole problem's when it has one (it
  # serves any smaller n), else one of the subsample's own.
  if (is.null(q$workspace)) q$workspace <- engine_workspace(q)
  q
}

# The fit of a large problem: the choices of sindex() on the subsample
# `rows`, then on all rows the bandwidth rescaled from the subsample's by
# (m / n)^(1/5) (the rate of the bandwidth that minimises the error of a
# local linear fit) and chosen again among multiples of it by the
# leave-one-out error of the link, and the direction fitted from the
# subsample's: least squares on the support chosen (relax = TRUE, or
# "sim"), or the lasso at the chosen level, which scales with the sum of the
# weights as the criterion does.  Returns what sindex.default() finishes:
# the fit, the path (the subsample's, its levels on the scale of all rows)
# and the base fit with the tuning recorded.
tuned_fit <- function(prob, rows, init, h, penalty, adaptive, relax, engine_arg) {
  sub <- sub_problem(prob, rows, engine_arg)
  if (!identical(sub$workspace, prob$workspace))
    on.exit(engine_workspace_free(sub$workspace), add = TRUE)
  m <- length(rows)
  n <- nrow(prob$x)
  grow <- sum(prob$w) / sum(sub$w)
  rate <- (m / n)^(1 / 5)
  base <- base_fit(sub, init, if (is.null(h)) NULL else h / rate)
  sub$h <- base$h
  res <- if (prob$method == "sim") list(beta = base$fit$beta, path = NULL)
         else penalised_fit(sub, base$fit$beta, penalty, adaptive, relax)
  if (!is.null(res$prob)) prob$omega <- res$prob$omega
  beta <- res$beta
  prob$h <- if (is.null(h)) base$h * rate else h
  zero <- all(beta == 0)
  if (is.null(h) && !zero) {
    mult <- c(0.5, 0.75, 1, 1.5, 2)
    e <- vapply(mult, function(k) {
      q <- prob
      q$h <- k * prob$h
      loo_error(q, beta)$cvm
    }, 0)
    e[!is.finite(e)] <- Inf
    prob$h <- mult[which.min(e)] * prob$h
  }
  path <- res$path
  if (!is.null(path)) {
    path$level <- path$level * grow
    path$level_max <- path$level_max * grow
  }
  fit <- if (zero) {
    list(beta = beta, zero = TRUE, converged = TRUE, iterations = 0L, change = 0)
  } else if (prob$method == "sim") {
    fit_level(prob, 0, beta)
  } else if (relax) {
    relaxed_fit(prob, beta)
  } else {
    fit_level(prob, path$level[path$chosen], beta)
  }
  base$tuning <- list(rows = m, nobs = n, h = sub$h, engine = sub$engine)
  list(fit = fit, beta = fit$beta, path = path, penalty = res$penalty,
       prob = prob, base = base)
}
