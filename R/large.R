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

# Memory.  R's heap frees a vector only when the garbage collector next
# runs, and the collector runs by the amount allocated since the last run,
# not by what is still live: at n = 10^6 the vectors of a phase that has
# ended (the subsample's path, a pass over all rows) were found still held
# while the next phase allocated its own, and the peak of a default fit was
# several times the live data.  Where a problem's predictors are large,
# reclaim() runs a collection between the phases (a few milliseconds, next
# to passes of a second over all rows); the compiled engines give their own
# scratch back as they go.
reclaim <- function(prob, bytes = 2^24) {
  if (8 * as.double(nrow(prob$x)) * ncol(prob$x) >= bytes) gc(verbose = FALSE)
  invisible(NULL)
}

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
  q$engine <- engine_choice(engine_arg, length(rows), ncol(prob$x),
                            ctl(prob)$exact_rows)
  # The exact engine's scratch: the whole problem's when it has one (it
  # serves any smaller n), else one of the subsample's own.
  if (is.null(q$workspace)) q$workspace <- engine_workspace(q)
  q
}

# The fit of a large problem: the choices of sindex() on the subsample
# `rows`, then on all rows the bandwidth rescaled from the subsample's by
# (m / n)^(1/5) (the rate of the bandwidth that minimises the error of a
# local linear fit) and chosen again among 0.5 to 2 times it by the
# leave-one-out error of the link at the subsample's direction (searched
# from 1 by choose_bandwidth()), and the direction fitted from the subsample's:
# least squares on the support chosen (relax = TRUE, or "sim"), or the
# lasso at the chosen level carried over to all rows by transfer_factor()
# and checked by transferred_fit().  Returns what sindex.default() finishes: the fit, the
# path (the subsample's, its levels on the scale of all rows) and the base
# fit with the tuning recorded.
tuned_fit <- function(prob, rows, init, h, penalty, adaptive, relax, engine_arg) {
  sub <- sub_problem(prob, rows, engine_arg)
  if (!identical(sub$workspace, prob$workspace))
    on.exit(engine_workspace_free(sub$workspace), add = TRUE)
  m <- length(rows)
  n <- nrow(prob$x)
  rate <- (m / n)^(1 / 5)
  base <- base_fit(sub, init, if (is.null(h)) NULL else h / rate)
  sub$h <- base$h
  res <- if (prob$method == "sim") list(beta = base$fit$beta, path = NULL)
         else penalised_fit(sub, base$fit$beta, penalty, adaptive, relax)
  if (!is.null(res$prob)) prob$omega <- res$prob$omega
  beta <- res$beta
  prob$h <- if (is.null(h)) base$h * rate else h
  zero <- all(beta == 0)
  e_sub <- NA_real_
  reclaim(prob)
  if (is.null(h) && !zero) {
    cc <- ctl(prob)
    hs <- bandwidth_grid(prob$h, cc$h_mult, cc$large_h_max)
    ch <- choose_bandwidth(hs, function(j) {
      q <- prob
      q$h <- hs[j]
      loo_error(q, beta)$cvm
    }, start = nearest_candidate(hs, prob$h), search = "descend")
    prob$h <- ch$h
    e_sub <- ch$errors[ch$j]
  } else if (!zero) {
    e_sub <- loo_error(prob, beta)$cvm
  }
  path <- res$path
  # The subsample chose the variables: on all rows the lasso keeps the
  # others out, as the relaxed fit does.  Its level, lower than the one
  # that sets these variables to zero on the subsample's m rows, would
  # otherwise let a few in on n rows with coefficients of the size of
  # their noise.
  keep <- prob
  keep$omega <- prob$omega * (beta != 0)
  k <- 1
  if (!is.null(path)) {
    sk <- res$prob
    sk$omega <- keep$omega
    k <- transfer_factor(sk, prob$h, beta, sum(prob$w) / sum(sub$w))
  }
  reclaim(prob)
  fit <- if (zero) {
    list(beta = beta, zero = TRUE, converged = TRUE, iterations = 0L, change = 0)
  } else if (prob$method == "sim") {
    fit_level(prob, 0, beta)
  } else if (relax) {
    relaxed_fit(prob, beta)
  } else {
    lf <- transferred_fit(keep, path$level[path$chosen] * k, beta, e_sub)
    if (isTRUE(lf$fit$zero) && is.null(h)) {
      # Every level gave the zero direction at the rescaled bandwidth.  The
      # rate n^(-1/5) and the h^2 of transfer_factor() are those of a
      # continuous index.  An index of a few distinct values (integer and
      # binary predictors: 60 values on AER's Fertility) puts few of them
      # in a window of the smaller bandwidth; there the least-squares local
      # slopes that the zeroing level is measured with are steep, but the
      # lasso-shrunk slopes of plix all vanish at every level tried, and
      # with them the index step.  The subsample's own bandwidth is the one
      # its choice was made at.
      keep$h <- prob$h <- sub$h
      k <- transfer_factor(sk, sub$h, beta, sum(prob$w) / sum(sub$w))
      lf <- transferred_fit(keep, path$level[path$chosen] * k, beta,
                            loo_error(prob, beta)$cvm)
    }
    k <- k * lf$shrink
    lf$fit
  }
  if (!is.null(path)) {
    path$level <- path$level * k
    path$level_max <- path$level_max * k
  }
  base$tuning <- list(rows = m, nobs = n, h = sub$h, engine = sub$engine)
  reclaim(prob)
  list(fit = fit, beta = fit$beta, path = path, penalty = res$penalty,
       prob = prob, base = base)
}

# The factor that carries a penalty level chosen on the subsample problem
# `sub` over to all rows at their bandwidth `h`: the ratio of the zeroing
# levels (zero_level(): the level at which the index step from the chosen
# direction `beta` just vanishes) at the two bandwidths, times `grow`, the
# ratio of the sums of the weights, for smave; so that the fit on all rows
# is penalised by the same fraction of what its own data can bear.  The
# level does not simply scale with the sum of the weights: the normal
# equations G, c grow with it, but the slopes' sum that plix multiplies its
# level by grows alike, so a plix level does not (a smave level does).  And
# c, the covariance of the predictors with the residuals along the index
# within a window, shrinks about as h^2, and the bandwidth on all rows is
# (m / n)^(1/5) times the subsample's, times the multiple chosen there.  At
# n = 3 m that multiple is about 0.5 to 1, and a plix level carried over by
# the weights alone was 3 / 0.4 to 3 / 0.6 times the zeroing level on all
# rows: the constant model on data with R-squared 0.9.  The dependence on
# h is measured on the subsample (the zeroing level is a ratio of sums over
# the rows, and a subsample of thousands gives it to about 1%), which saves
# a pass over all rows.  When either zeroing level is not a positive
# number, the weights' part alone.
transfer_factor <- function(sub, h, beta, grow) {
  fallback <- if (sub$method == "plix") 1 else grow
  if (all(beta == 0)) return(fallback)
  q <- sub
  q$h <- h
  k <- zero_level(q, beta) / zero_level(sub, beta)
  if (is.finite(k) && k > 0) k * fallback else fallback
}

# The lasso fit on all rows at the level carried over, `level`, from the
# subsample's direction `beta`, whose leave-one-out error on all rows (at
# the bandwidth of the fit) is `e_sub`.  The subsample chose the support;
# the level only has to keep it, and near the zeroing level the iterations
# of plix are fragile: at a small bandwidth the link penalty pulls the
# direction towards the axes, the steps alternate, and the fixed point they
# settle on can be far from the subsample's direction (|cos| 0.8 with the
# truth on data where the subsample's is 0.99999).  A fit on all rows is
# only kept when it predicts at least as well as the subsample's direction
# does there; otherwise the level is divided by 4, up to three times (each
# fit started from `beta` again), and the best of the fits met is kept.
# Returns the fit and the factor its level is of `level`.
transferred_fit <- function(prob, level, beta, e_sub) {
  best <- NULL
  shrink <- 1
  for (i in 0:3) {
    s <- 4^-i
    r <- fit_level(prob, s * level, beta)
    e <- if (isTRUE(r$zero)) Inf else loo_error(prob, r$beta)$cvm
    if (is.null(best) || e < best$e) best <- list(fit = r, e = e, shrink = s)
    if (is.finite(e) && e <= e_sub) break
  }
  list(fit = best$fit, shrink = best$shrink)
}
