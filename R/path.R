# The iterations of one fit at one penalty level, and the penalty path.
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

# The level of the local slopes of plix at direction beta; NULL (least
# squares) for the other methods.
link_level <- function(prob, beta, level) {
  if (prob$method != "plix") return(NULL)
  level * sum(abs(beta[prob$omega > 0]) / prob$omega[prob$omega > 0])
}

# The engine's local lines and normal equations at direction beta.  With
# well more predictors than observations the exact engine returns the normal
# equations in their n-dimensional form (M with G = Xc' M Xc, see
# lowrank_normal()), which the index half-step solves without forming G.
engine_at <- function(prob, beta, level, normal = TRUE) {
  u <- drop(prob$x %*% beta)
  if (isTRUE(normal) && lowrank_normal(prob)) normal <- "lowrank"
  engine_step(u, prob$y, prob$x, prob$w, prob$h, link_level(prob, beta, level),
              normal = normal, engine = prob$engine, workspace = prob$workspace)
}

# Whether the index steps of problem `prob` use the n-dimensional form of
# the normal equations.  G = X' D X - X' W Z - (X' W Z)' (src/engine) has
# rank at most n, and is Xc' M Xc for an n x n matrix M.  When p > n the
# p x p matrix costs n p^2 to form and p^2 to hold and to copy at each
# step, where M costs n^2 and the lasso needs only the columns of G of the
# variables that enter, each n p.  Near p = n the two cost about the same
# (n M x p products against G's n p^2, and the columns of a dense solution
# come to as much again): measured on default fits at p / n = 1.33 the
# p x p form is faster (17 s against 21 s), from p / n = 1.67 on the
# n-dimensional one (18 s against 23 s; at 2.5, 6.6 s against 12 s), hence
# the switch at p > 1.5 n.  The least-squares step of "sim" solves G whole
# and keeps it.  The option sparseindex.lowrank (TRUE, FALSE) forces the
# choice where the exact engine runs, for tests that compare the two forms;
# they agree to rounding.
lowrank_normal <- function(prob) {
  if (prob$method == "sim" || !identical(prob$engine, "exact")) return(FALSE)
  force <- getOption("sparseindex.lowrank")
  if (!is.null(force)) return(isTRUE(force))
  ncol(prob$x) > 1.5 * nrow(prob$x)
}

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

# The index half-step from the engine's output E: the new direction, not yet
# rescaled.  The lasso on the variables kept (omega > 0), penalised by
# 1 / omega, at unit scale (as lasso_scaled() does), in compiled code on the
# engine's G or M as they stand: no copy of G is made in R.  NaN where the
# normal equations are not finite.  `guess`: the direction the step is taken
# from, whose support and signs the new direction mostly keeps; with M (more
# predictors than observations) the lasso solution on them is taken where it
# meets the lasso's optimality conditions, instead of walking the path to it.
index_half_step <- function(prob, E, level, guess = NULL) {
  if (prob$method == "sim") return(solve_normal(prob, E))
  lev <- if (prob$method == "plix") level * E$sumb else level
  om <- as.double(prob$omega)
  if (is.null(E$M))
    .Call("si_index_lasso", E$G, E$c, om, as.double(lev), NULL, NULL, NULL,
          NULL, PACKAGE = "sparseindex")
  else
    .Call("si_index_lasso", E$M, E$c, om, as.double(lev), prob$x,
          as.double(prob$w), prob$workspace, guess, PACKAGE = "sparseindex")
}

# Least squares on the normal equations, through a Cholesky factor; a
# factorisation that fails is an error that names the likely cause.
solve_normal <- function(prob, E) {
  G <- E$G
  s <- sqrt(pmax(diag(G), 0))
  ok <- all(is.finite(G)) && all(is.finite(E$c)) && all(s > 0)
  R <- if (ok) tryCatch(chol(G / tcrossprod(s)), error = function(e) NULL)
  if (is.null(R) || min(abs(diag(R)))^2 < 1e-13 * max(abs(diag(R)))^2)
    stop_arg("sindex: the normal equations of the index step are singular ",
             "at this direction; ", singular_cause(prob))
  z <- backsolve(R, forwardsolve(t(R), E$c / s))
  z / s
}

# Why the normal equations of least squares can be singular.
singular_cause <- function(prob) {
  n <- nrow(prob$x); p <- ncol(prob$x)
  if (p >= n - 1L)
    return(paste0("method \"sim\" needs fewer predictors (p = ", p, ") than ",
                  "observations less one (n = ", n, "); use method \"smave\" ",
                  "or \"plix\", which select variables"))
  paste0("the local fits have too little spread at h = ", signif(prob$h, 4),
         " (increase `h`), or too few observations for ", p, " predictors")
}

# The fit at one absolute level from the direction beta: iterations until the
# largest change of a coefficient of the unit direction falls below tol.
# When successive changes point opposite ways (the map from one direction to
# the next overshoots and the direction alternates between two states), the
# step is damped: the next direction is beta + alpha (new - beta), rescaled,
# with alpha halved each time the alternation persists.  Convergence is
# always judged on the undamped change, so a fit marked converged meets tol.
# A direction the lasso sets to zero ends the fit with zero = TRUE.  `rate`:
# the contraction rate of a fit this one is warm-started from, for a jump at
# the first step (extrapolate()); the fit returns its own as `contraction`.
fit_level <- function(prob, level, beta, rate = NA_real_, near = NULL,
                      near_tol = 0) {
  if (!isTRUE(is.finite(rate))) rate <- NA_real_
  tol <- prob$tol
  maxit <- prob$maxit
  E <- engine_at(prob, beta, level)
  crit <- criterion(prob, E, beta, level)
  best <- list(beta = beta, crit = crit)
  alpha <- 1
  last_d <- NULL
  flips <- 0L
  changes <- double(0)
  accelerate <- TRUE
  converged <- FALSE
  change <- NA_real_
  contraction <- NA_real_
  it <- 0L
  for (it in seq_len(maxit)) {
    if (!is.null(near) && is_near(beta, near, near_tol))
      return(list(beta = beta, zero = FALSE, converged = FALSE,
                  iterations = it - 1L, change = change, crit = crit,
                  alpha = alpha, damped = alpha < 1, rate = NA_real_,
                  contraction = contraction, merged = TRUE))
    new <- index_half_step(prob, E, level, guess = beta)
    if (!all(is.finite(new)))
      stop_arg("sindex: the direction is not finite at iteration ", it, "; ",
               nonfinite_cause(prob, beta))
    if (all(new == 0))
      return(list(beta = double(length(beta)), zero = TRUE, converged = TRUE,
                  iterations = it, change = 0, crit = NA_real_, alpha = alpha,
                  damped = alpha < 1, flat = flat_count(E)))
    new <- unit(new)
    if (sum(new * beta) < 0) new <- -new
    d <- new - beta
    change <- max(abs(d))
    changes <- c(changes, change)
    if (change < tol) {
      beta <- new
      converged <- TRUE
      break
    }
    if (!is.null(last_d) && sum(d * last_d) < -0.5 * sqrt(sum(d^2) * sum(last_d^2))) {
      flips <- flips + 1L
      if (flips >= 2L && alpha > 1 / 64) {
        alpha <- alpha / 2
        flips <- 0L
      }
    } else flips <- 0L
    jump <- if (alpha == 1 && accelerate) {
      if (is.null(last_d))
        extrapolate(beta, new, d, rate = if (is.na(contraction)) rate else contraction,
                    kinks = prob$method != "sim")
      else extrapolate(beta, new, d, last_d, kinks = prob$method != "sim")
    }
    if (!is.null(last_d) && !is.null(jump)) contraction <- jump$rate
    last_d <- d
    if (!is.null(jump)) {
      Ej <- engine_at(prob, jump$beta, level)
      nj <- index_half_step(prob, Ej, level, guess = jump$beta)
      if (all(is.finite(nj)) && any(nj != 0)) {
        nj <- unit(nj)
        if (sum(nj * jump$beta) < 0) nj <- -nj
        if (max(abs(nj - jump$beta)) < jump$rate * change) {
          # The jump lands nearer the fixed point than the plain step would
          # (whose change would be about rate times this one): go on from
          # it; its own change decides convergence at the next iteration.
          beta <- jump$beta
          E <- Ej
          last_d <- NULL
          crit <- criterion(prob, E, beta, level)
          if (crit < best$crit) best <- list(beta = beta, crit = crit)
          next
        }
      }
      # A jump by a rate measured on this fit that fails means the
      # iteration is not (yet) contracting along one direction; one by the
      # rate of another fit may just have guessed wrong.
      if (!is.null(jump$measured)) accelerate <- FALSE
    }
    step <- if (alpha < 1) unit(beta + alpha * d) else new
    beta <- step
    E <- engine_at(prob, beta, level)
    crit <- criterion(prob, E, beta, level)
    if (crit < best$crit) best <- list(beta = beta, crit = crit)
  }
  # A converged fit reports the criterion at the last direction evaluated,
  # within tol of the one returned (evaluating it again would cost a pass).
  if (!converged && best$crit < crit) {
    # Not converged: keep the best direction met on the way.
    beta <- best$beta
    crit <- best$crit
  }
  k <- length(changes)
  rate <- if (k >= 6L) (changes[k] / changes[k - 5L])^(1 / 5) else NA_real_
  list(beta = beta, zero = FALSE, converged = converged, iterations = it,
       change = change, crit = crit, alpha = alpha, damped = alpha < 1,
       rate = rate, contraction = contraction)
}

# Whether the unit direction beta is within tol (largest absolute
# difference of a coefficient, up to sign) of a column of `near`.
is_near <- function(beta, near, tol) {
  d <- abs(near - beta)
  a <- abs(near + beta)
  any(pmin(apply(d, 2L, max), apply(a, 2L, max)) < tol)
}

# Extrapolation of a linearly converging iteration.  Near its fixed point
# the map from one direction to the next contracts the error by a nearly
# constant factor r along a nearly constant direction (r is close to 1/2 for
# these half-steps), so successive changes d_{k-1}, d_k are parallel with
# |d_k| = r |d_{k-1}|, and the limit lies at new + d_k r / (1 - r) (Aitken's
# extrapolation along the step).  It is tried only when the last two
# changes point the same way, r is below 0.9 (the factor r / (1 - r) then at
# most 9, here capped at 4), and the step keeps the support and the signs
# of the direction, so that a lasso fit is not pushed across a kink (with
# `kinks` FALSE, for least squares, whose criterion has none, the signs of
# a dense direction's small coefficients may change); the
# caller keeps the jump only if the change from it is smaller than the
# plain step's would be (about r times the last).  At the first step of a
# fit (no last change yet) the rate may come from elsewhere (`rate`: the
# rate measured on the fit this one is warm-started from, as along a path,
# where it changes little from one level to the next): the jump is then
# made at once instead of after a second step, and a failed one (`measured`
# NULL) does not stop later jumps.  Returns the jump and r, or NULL when no
# jump is tried.
extrapolate <- function(beta, new, d, last_d = NULL, rate = NA_real_,
                        kinks = TRUE) {
  if (is.null(last_d)) {
    if (!isTRUE(rate > 0 && rate < 0.9)) return(NULL)
    r <- rate
    measured <- NULL
  } else {
    nd <- sqrt(sum(d^2))
    nl <- sqrt(sum(last_d^2))
    if (!(nd > 0 && nl > 0) || sum(d * last_d) < 0.99 * nd * nl) return(NULL)
    r <- nd / nl
    if (r >= 0.9) return(NULL)
    measured <- TRUE
  }
  jump <- unit(new + d * min(r / (1 - r), 4))
  if (kinks && (any(sign(jump) != sign(new)) || any(sign(new) != sign(beta))))
    return(NULL)
  list(beta = jump, rate = r, measured = measured)
}

# The direction a penalised fit at `level` starts from when it is started
# from a direction that is not a fit of its own path (an unpenalised or
# dense direction).  For plix the link half-step shrinks every local slope
# at level * sum_k |beta_k| / omega_k, so a dense start, whose noise
# variables have small omega_k, gets a link penalty far above that of any
# sparse fit at the same level: every slope is shrunk to 0 and the
# iteration collapses to the zero direction although sparse non-zero fits
# exist there.  The entry is therefore the index half-step taken from the
# least-squares local lines at `beta` (the lasso at level * sum_j |b_j|, as
# the zeroing level is defined), which gives the sparse support the lasso
# picks at this level; the plix iterations continue from it.  The other
# methods take their index half-step from least-squares lines anyway, and
# start from `beta` itself.  Returns the zero vector when that step is zero.
entry_direction <- function(prob, level, beta) {
  if (prob$method != "plix") return(beta)
  E <- engine_at(prob, beta, 0)
  new <- index_half_step(prob, E, level)
  # Not finite (local fits without spread): the iterations from `beta`
  # meet the same and say why.
  if (!all(is.finite(new))) return(beta)
  if (all(new == 0)) return(beta * 0)
  new <- unit(new)
  if (sum(new * beta) < 0) -new else new
}

# The fit at `level` from a direction that is not a fit of the path: from
# its entry direction (zero when that is zero).
fit_from <- function(prob, level, beta) {
  b <- entry_direction(prob, level, beta)
  if (all(b == 0))
    return(list(beta = double(length(beta)), zero = TRUE, converged = TRUE,
                iterations = 0L, change = 0, crit = NA_real_, alpha = 1,
                damped = FALSE))
  fit_level(prob, level, b)
}

# How many local fits have no spread (slope not finite or zero).
flat_count <- function(E) sum(!(is.finite(E$b) & E$b != 0))

nonfinite_cause <- function(prob, beta) {
  E <- engine_at(prob, beta, 0, normal = FALSE)
  flat <- flat_count(E)
  n <- length(E$b)
  if (flat > 0L)
    return(paste0(flat, " of ", n, " local fits have no spread at h = ",
                  signif(prob$h, 4), "; increase `h`"))
  "the normal equations of the index step are not finite"
}

# The warning for a fit that did not converge: what happened and what helps.
unconverged_message <- function(r, maxit, tol, where = "") {
  paste0("sindex: the direction did not converge in `maxit` = ", maxit,
         " iterations", where, " (last change ", signif(r$change, 3),
         " >= `tol` = ", signif(tol, 3), "); ",
         if (isTRUE(r$damped))
           paste0("it alternated between two states and was damped",
                  # A fit read back from a path's record keeps whether it was
                  # damped, not down to which step.
                  if (isTRUE(is.finite(r$alpha)))
                    paste0(" down to steps of ", signif(r$alpha, 2)),
                  "; the best direction met is returned. A larger `h` or a ",
                  "larger `penalty` gives a smoother criterion")
         else if (!isTRUE(is.finite(r$rate)) || r$rate < 0.95)
           paste0("the change was still shrinking", if (isTRUE(is.finite(r$rate)))
                  paste0(" (by a factor ", signif(r$rate, 2), " per iteration)"),
                  ": increase `maxit`")
         else "the change stopped shrinking; try a larger `h`, another `init` or a larger `tol`")
}

# A problem whose fits stop at a tolerance of at least `tol`.  The fits that
# serve only a choice (the first path of the adaptive weights, the
# bisection of the penalty scale, the levels a default fit chooses among)
# need no more: a direction to 1e-4 moves the leave-one-out errors and the
# supports they compare by far less than their noise, and each such fit
# costs about half the iterations of one to 1e-6.  The fit chosen is then
# finished at the problem's own tolerance.
loose <- function(prob, tol = ctl(prob)$choice_tol) {
  prob$tol <- max(prob$tol, tol)
  prob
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
