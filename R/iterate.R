# The iteration: alternating half-steps between the link and the index
# at one penalty level, their extrapolation to the limit, and the
# conditions of a step that fails (the problem they work on is described
# at the top of R/path.R).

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

# The unpenalised fit that every method starts from.  Each candidate start
# (the user's `init` alone when given) gets a few iterations of the least
# squares form (or, when there are about as many predictors as
# observations, of the lasso at a small level); the one with the smallest
# criterion is finished.  The bandwidth, unless given, is Silverman's rule at
# the winner's index after the short run.
base_fit <- function(prob, init, h) {
  n <- nrow(prob$x); p <- ncol(prob$x)
  cands <- if (!is.null(init)) list(init = init) else start_candidates(prob)
  if (is.null(init) && p > n) cands <- wide_start(prob, cands)
  if (!length(cands))
    stop_arg("sindex: no start direction could be computed; give `init`")
  # For the sparse methods the unpenalised direction only seeds the path
  # (its weights, its scale and its first start): to 1e-4 is enough.
  bp <- if (prob$method == "sim") prob else loose(prob)
  bp$method <- if (p < n - 1L) "sim" else "smave"
  bp$h <- if (is.null(h)) default_h(prob, cands[[1L]]) else h
  if (!(bp$h > 0))
    stop_arg("the start direction gives a constant index; give `init` or `h`")
  lev <- function(q, b) if (q$method == "sim") 0 else 1e-2 * zero_level(q, b)
  run <- function(b, maxit, near = NULL) {
    bq <- bp
    bq$maxit <- maxit
    tol <- ctl(prob)$start_merge
    r <- tryCatch(fit_level(bq, lev(bq, b), b, near = near, near_tol = tol),
                  sparseindex_error = function(e) e)
    if (inherits(r, "error") && bq$method == "sim") {
      # Normal equations singular at this start: the lasso at a small level.
      bq$method <- "smave"
      r <- tryCatch(fit_level(bq, lev(bq, b), b, near = near, near_tol = tol),
                    sparseindex_error = function(e) e)
    }
    r
  }
  # The starts are run in turn.  One whose iterations come within
  # `start_merge` of the direction an earlier start reached has entered the
  # basin of the same fit: it is stopped there and does not compete (the
  # short runs of different starts mostly end in one fit, and each costs a
  # handful of passes over the data).
  short <- list(list(beta = cands[[1L]], crit = 0, zero = FALSE))
  if (length(cands) > 1L) {
    short <- vector("list", length(cands))
    reached <- NULL
    for (i in seq_along(cands)) {
      short[[i]] <- run(cands[[i]], ctl(prob)$start_maxit, near = reached)
      r <- short[[i]]
      if (!inherits(r, "error") && !r$zero && !isTRUE(r$merged))
        reached <- cbind(reached, r$beta)
    }
  }
  crit <- vapply(short, function(r)
    if (inherits(r, "error") || r$zero || isTRUE(r$merged)) Inf else r$crit, 0)
  # A merged start has no criterion of its own (NA), a failed one Inf.
  merged <- vapply(short, function(r) !inherits(r, "error") && isTRUE(r$merged), NA)
  if (all(!is.finite(crit))) {
    flat <- flat_count(engine_at(bp, cands[[1L]], 0, normal = FALSE))
    if (flat > 0L)
      stop_arg("sindex: ", flat, " of ", n, " local fits have no spread at ",
               "h = ", signif(bp$h, 4), "; increase `h`")
    r <- short[[1L]]
    if (inherits(r, "error")) stop(r)
    stop_arg("sindex: the direction is zero from every start; give `init`")
  }
  k <- which.min(crit)
  beta <- short[[k]]$beta
  if (is.null(h)) {
    bp$h <- default_h(prob, beta)
    if (!(bp$h > 0))
      stop_arg("the start direction gives a constant index; give `init` or `h`")
  }
  finish <- function(b) if (prob$method == "sim") {
    bq <- bp
    bq$method <- "sim"
    fit_level(bq, 0, b)
  } else {
    r <- run(b, prob$maxit)
    if (inherits(r, "error")) stop(r)
    r
  }
  fit <- finish(beta)
  if (is.null(h) && !isTRUE(fit$zero)) {
    # Silverman's rule assumes a Gaussian index and a smooth link; the
    # bandwidth is then chosen among multiples of it by the leave-one-out
    # error at the fitted direction, and the fit finished again at the one
    # chosen (of equal errors, the larger bandwidth).  A nearly linear link
    # takes a large multiple.  For "sim" the unpenalised direction is the
    # model, and its errors include the optimism of the direction's own fit
    # (joint_loo_error(): with p close to n the errors of the link alone
    # favour bandwidths at which the direction fits the noise); its grid
    # reaches 32 times the rule, where the local lines of the link are
    # nearly one line and the fit nearly the linear index model.  The
    # sparse methods only select their variables at this bandwidth, and
    # choose their own for the support selected (support_bandwidth());
    # charging this one for all p coefficients of the unpenalised direction
    # would smooth the links of the selection too much, and it takes the
    # errors of the link.
    cc <- ctl(prob)
    hs <- bandwidth_grid(bp$h, cc$h_mult,
                         if (prob$method == "sim") Inf else cc$select_h_max)
    ch <- choose_bandwidth(hs, function(j) {
      q <- bp
      q$h <- hs[j]
      if (prob$method == "sim") joint_loo_error(q, fit$beta)
      else loo_error(q, fit$beta)$cvm
    }, start = nearest_candidate(hs, bp$h), search = bandwidth_search(prob))
    if (abs(log(ch$h / bp$h)) > 1e-12) {
      bp$h <- ch$h
      fit <- finish(fit$beta)
    }
  }
  if (isTRUE(fit$zero)) {
    flat <- flat_count(engine_at(bp, beta, 0, normal = FALSE))
    stop_arg("sindex: the unpenalised direction is zero",
             if (flat > 0L) paste0(": ", flat, " of ", n, " local fits have no ",
                                   "spread at h = ", signif(bp$h, 4),
                                   "; increase `h`")
             else "; give another `init`")
  }
  list(fit = fit, h = bp$h, start = beta, start_method = names(cands)[k],
       start_crit = stats::setNames(replace(crit, merged, NA_real_), names(cands)))
}
