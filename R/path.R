# The penalty path, and the problem its fits work on.
#
# A fit works on a "problem": the standardised predictors x (n x p), the
# standardised response y (centred, unit spread, so that every absolute
# threshold below acts relative to the data), observation weights w, the
# bandwidth h on the index, the method, the penalty weights omega of the
# variables (adaptive lasso: variable k is penalised by 1 / omega_k, and
# omega_k = 0 keeps it out), the engine, tol and maxit.
#
# One iteration at direction beta: the link half-step (local lines along the
# index u = x beta, engine_step()), then the index half-step on the normal
# equations G b = c of those lines: solved for "sim", the lasso at level
# lambda for "smave", and for "plix" the lasso at level tau * sum_j w_j |b_j|
# after lasso-shrunk local slopes at level tau * sum_k |beta_k| / omega_k.
# The new direction is rescaled to unit length and its sign aligned with the
# previous one.

# The criterion at beta, from the engine's output E at beta: half the
# weighted local residual sum of squares plus the penalty.  W depends on
# beta, so this is the profile of the criterion of one iteration; it serves
# to compare directions at one level and bandwidth.
criterion <- function(prob, E, beta, level) {
  pen <- sum(abs(beta[prob$omega > 0]) / prob$omega[prob$omega > 0])
  E$rss / 2 + switch(prob$method, sim = 0, smave = level * pen,
                     plix = level * E$sumb * pen)
}

# The zeroing level at beta: the smallest level at which the index half-step
# from beta is all zero (max |omega_k c_k|; for plix divided by the sum of
# the absolute least-squares local slopes, the factor at which the index
# penalty reaches it).
zero_level <- function(prob, beta) {
  E <- engine_at(prob, beta, 0)
  cmax <- max(abs(prob$omega * E$c))
  if (prob$method == "plix") cmax / E$sumb else cmax
}

# The penalty fractions of a default path: from 1 (where the converged fit is
# zero) down to `min_ratio`, log-spaced.
default_fractions <- function(nlambda = 20L, min_ratio = 1e-3)
  exp(seq(0, log(min_ratio), length.out = nlambda))

# The smallest absolute level at which the converged fit is all zero, found
# from the direction beta (a converged fit with a negligible penalty): the
# zeroing level at beta bounds it from above; levels halved from there find
# one with a non-zero converged fit, and bisection (on the log scale) narrows
# the bracket to a relative 2^-4.  Returns the upper end of the bracket and
# the direction of the fit at its lower end (`fitted` FALSE when no level
# gave a non-zero fit and it is `beta` itself).
penalty_scale <- function(prob, beta) {
  hi <- zero_level(prob, beta) * (1 + 1e-9)
  if (!is.finite(hi) || !(hi > 0))
    stop_arg("sindex: the local lines have no slope at the start direction (",
             "h = ", signif(prob$h, 4), " leaves the local fits without ",
             "spread); increase `h` or give another `init`")
  lo <- NULL
  blo <- beta
  # The bracket only asks whether a fit is zero.  Near the scale the
  # direction is nearly empty, the iterations alternate and are damped, and
  # a fit to 1e-4 takes tens of them.  Only a fit converged to 3e-3 within
  # 12 iterations counts as non-zero (the bracket's lower end): a fit that
  # collapses does so within a few iterations, and one still moving by more
  # than that after 12 is taken as the upper end, which at worst leaves the
  # scale a little low: every fraction below 1 still gives a fit, and
  # fraction 1 is the constant model by definition.
  prob <- loose(prob, ctl(prob)$scale_tol)
  prob$maxit <- min(prob$maxit, ctl(prob)$scale_maxit)
  fitted_nonzero <- function(r) !r$zero && isTRUE(r$converged)
  for (k in seq_len(40L)) {
    l <- hi / 2
    r <- fit_from(prob, l, beta)
    if (fitted_nonzero(r)) {
      lo <- l
      blo <- r$beta
      break
    }
    hi <- l
  }
  if (is.null(lo)) return(list(level = hi, beta = beta, fitted = FALSE))
  for (i in seq_len(4L)) {
    mid <- sqrt(lo * hi)
    r <- fit_level(prob, mid, blo)
    if (!fitted_nonzero(r)) hi <- mid else {
      lo <- mid
      blo <- r$beta
    }
  }
  list(level = hi, beta = blo, fitted = TRUE)
}

# The fits along decreasing absolute levels, each started from the last
# non-zero direction (the first from `beta`); levels at or above
# `level_max`, the penalty scale, give the zero direction by definition.
# With relax = TRUE every support met is also refitted without penalty (the
# relaxed lasso): the lasso picks the variables, and least squares on them
# gives a direction free of the shrinkage that bends a unit direction
# towards the variables penalised least.  Returns the directions as p x K
# matrices (beta penalised, relaxed the refits, equal to beta when relax is
# FALSE) and, per level, zero, converged, iterations, change and crit.
walk_path <- function(prob, levels, beta, level_max = Inf, relax = FALSE,
                      entry = TRUE) {
  K <- length(levels)
  p <- length(beta)
  B <- R <- matrix(0, p, K)
  info <- data.frame(zero = logical(K), converged = logical(K),
                     iterations = integer(K), change = double(K),
                     crit = double(K), damped = logical(K))
  fits <- rfits <- vector("list", K)
  warm <- beta
  # Until the first non-zero fit, the fits start from `beta` through
  # entry_direction() (unless `entry` is FALSE: `beta` is then a fit of
  # this path, at a level just above the first); after it, from the fit at
  # the level before, moved along the path (path_predictor()), with that
  # fit's contraction rate for a first jump (and the relaxed refits from the
  # rate of the refit before).
  entered <- !entry
  cache <- list()
  prev <- warm_level <- NULL
  warm_rate <- relax_rate <- NA_real_
  for (k in seq_len(K)) {
    r <- if (levels[k] >= level_max)
      list(beta = double(p), zero = TRUE, converged = TRUE, iterations = 0L,
           change = 0, crit = NA_real_, damped = FALSE)
    else if (entered) fit_level(prob, levels[k],
                                path_predictor(prev, warm, warm_level, levels[k]),
                                rate = warm_rate)
    else fit_from(prob, levels[k], warm)
    rr <- r
    if (relax && !r$zero) {
      key <- paste(which(r$beta != 0), collapse = ",")
      rr <- cache[[key]]
      if (is.null(rr)) {
        rr <- relaxed_fit(prob, r$beta, rate = relax_rate)
        cache[[key]] <- rr
        if (isTRUE(is.finite(rr$contraction))) relax_rate <- rr$contraction
      }
    }
    fits[[k]] <- r
    rfits[[k]] <- rr
    B[, k] <- r$beta
    R[, k] <- rr$beta
    info[k, ] <- list(r$zero, r$converged && rr$converged, r$iterations,
                      r$change, r$crit, isTRUE(r$damped) || isTRUE(rr$damped))
    if (!r$zero) {
      prev <- if (entered && isTRUE(r$converged) && !is.null(warm_level))
        list(beta = warm, level = warm_level)
      warm <- r$beta
      warm_level <- if (isTRUE(r$converged)) levels[k]
      if (isTRUE(is.finite(r$contraction))) warm_rate <- r$contraction
      entered <- TRUE
    }
  }
  list(beta = B, relaxed = R, info = info, fits = fits, rfits = rfits)
}

# The start of the fit at `level` along a path: the direction of the last
# fit (warm, with its level), moved along the path's tangent.  Between
# changes of the support the solution path is a smooth function of the log
# level, and the fits of two successive levels give its secant; continued to
# the next level it lands within the path's curvature of the new fit
# instead of within its slope, and the fit there converges in fewer
# iterations.  Only where the two fits share their support and signs and the
# prediction keeps them (a variable about to enter or leave is left to the
# iterations); otherwise the last direction itself.
path_predictor <- function(prev, warm, warm_level, level) {
  if (is.null(prev) || is.null(warm_level)) return(warm)
  s <- log(level / warm_level) / log(warm_level / prev$level)
  if (!is.finite(s) || s <= 0 || s > 2) return(warm)
  if (any(sign(prev$beta) != sign(warm))) return(warm)
  pred <- warm + s * (warm - prev$beta)
  if (any(sign(pred) != sign(warm))) return(warm)
  unit(pred)
}

# The fit at level k of a walked path finished at the problem's tolerance,
# from the path's direction there (and its relaxed refit), in place.
finish_level <- function(prob, wp, k, relax) {
  if (wp$info$zero[k]) return(wp)
  r <- fit_level(prob, wp$levels[k], wp$beta[, k], rate = wp$fits[[k]]$contraction)
  rr <- if (relax && !r$zero)
    relaxed_fit(prob, r$beta, rate = wp$rfits[[k]]$contraction) else r
  wp$fits[[k]] <- r
  wp$rfits[[k]] <- rr
  wp$beta[, k] <- r$beta
  wp$relaxed[, k] <- rr$beta
  wp$info[k, ] <- list(r$zero, r$converged && rr$converged, r$iterations,
                       r$change, r$crit, isTRUE(r$damped) || isTRUE(rr$damped))
  wp
}

# The unpenalised fit on the variables that are non-zero in beta, started
# from beta: the lasso at level 0 with the other variables kept out, which
# is least squares on the support (the lasso at a small level when the
# support has about as many variables as there are observations).
relaxed_fit <- function(prob, beta, rate = NA_real_) {
  S <- beta != 0
  q <- prob
  q$method <- "smave"
  q$omega <- as.double(S)
  lev <- if (sum(S) < nrow(prob$x) - 1L) 0 else 1e-2 * zero_level(q, beta)
  r <- tryCatch(fit_level(q, lev, beta, rate), sparseindex_error = function(e) NULL)
  if (is.null(r) || r$zero) return(list(beta = beta, zero = FALSE,
                                        converged = TRUE, iterations = 0L,
                                        change = 0, crit = NA_real_))
  r
}

