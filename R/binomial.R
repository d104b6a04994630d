# Binary responses: P(y = 1 | x) = g(x'beta) with g a smooth function into
# (0, 1).
#
# The link is estimated by local likelihood: at each point of the index a
# local linear logistic fit (local_logit(), compiled in src/binomial), so
# that the fitted probabilities stay in (0, 1) by construction.  The
# direction and the selection are estimated by iteratively reweighted local
# lines: at the current direction the local logistic fits at the
# observations give the binomial working weights v_i = p_i (1 - p_i) and
# working responses z_i = eta_i + (y_i - p_i) / v_i, and one round of the
# gaussian fit's iterations (fit_level(): local lines of z weighted by
# w_i v_i, and the same index step and lasso) moves the direction; the
# rounds are repeated until the direction settles.  The local lines of z
# are one Newton step of the local logistic fits from where they stand, so
# at a fixed point the index step is that of the local likelihood,
# linearised at its own fit (the local-likelihood analogue of MAVE; Fan,
# Heckman and Wand 1995, Xia et al. 2002).  The working problem is kept on
# the logit scale (z is not rescaled between rounds), so one absolute
# penalty level means the same thing in every round.

# The ridge on the scaled local slope b h, relative to the local weight,
# and the bound on the fitted logit: probabilities stay in [1e-5, 1 - 1e-5],
# as glmnet bounds them for its deviance.
binomial_ridge <- 1e-3
binomial_logit_max <- log(1e5 - 1)

# The local linear logistic fit of y (0/1 or proportions in [0, 1]) on the
# index u with prior weights w and bandwidth h, at the points t: the fitted
# logit `eta`, its derivative `slope` along the index, the probability
# `prob` and its derivative `dprob`, the influence `hat` of each
# observation on its own fitted probability (t = u only), and `status`
# (0 converged, 1 logit held at its bound, 2 not converged, 3 no weight).
# loo = TRUE (t = u) leaves observation j out of the fit at u_j.  `start`
# (a previous result at the same t) warm-starts the iterations.
# engine = "exact" maximises the local likelihood at every point (compiled,
# O(n m) per Newton pass); "fast" is its linear-cost form, local scoring
# (local_scoring()).
local_logit <- function(u, y, w, h, t = u, loo = FALSE, start = NULL,
                        lambda = binomial_ridge, logit_max = binomial_logit_max,
                        maxit = 50L, tol = 1e-9, engine = "exact") {
  if (identical(engine, "fast"))
    return(local_scoring(u, y, w, h, t, loo, start, lambda, logit_max,
                         maxit = max(maxit, 100L), tol = tol))
  n <- length(u); m <- length(t)
  warm <- !is.null(start) && length(start$eta) == m
  r <- .C("loclogit", as.integer(n), as.double(u), as.double(y), as.double(w),
            as.double(h), as.integer(m), as.double(t), as.integer(isTRUE(loo) && m == n),
            as.double(lambda), as.double(logit_max), as.integer(maxit),
            as.double(tol), as.integer(warm), as.integer(engine_threads(max(n, m))),
            eta = if (warm) as.double(start$eta) else double(m),
            slope = if (warm) as.double(start$slope) else double(m),
            hat = double(m), status = integer(m), NAOK = TRUE,
            PACKAGE = "sparseindex")
  p <- stats::plogis(r$eta)
  list(eta = r$eta, slope = r$slope, prob = p, dprob = p * (1 - p) * r$slope,
       hat = r$hat, status = r$status)
}

# The linear-cost form of local_logit(): local scoring (Hastie and
# Tibshirani 1990, ch. 6) with the local linear smoother.  The local
# likelihood at t weighs observation i by the probability of t's own line,
# expit(a_t + b_t d_i), different for every pair (i, t), which no transform
# of one set of sources carries.  Local scoring takes it from the fit at the
# observation instead: with p_i = expit(eta_i), v_i = p_i (1 - p_i) and
# z_i = eta_i + (y_i - p_i) / v_i from the current logits eta_i at the
# observations, every point's line is the ridge-penalised weighted least
# squares line of z on u - t with weights w_i v_i K((u_i - t) / h), whose
# kernel sums (of w, w v and w v z, powers up to 2) the fast Gauss
# transform gives in O(n + m); its levels at the observations are the next
# eta, and the rounds repeat until no logit moves by `tol`.  At the fixed
# point each line solves the local likelihood equations with expit
# linearised about eta_i, so the two differ by the square of
# a_t + b_t d_i - eta_i, the local line's distance from the fitted logits,
# which grows with the bandwidth where the link is curved (measured at
# n = 2000 on a logistic index at the rule's bandwidth: mean |difference| of
# the probabilities 3e-4, at most 3e-3 for |u| < 2 sd and 0.02 at the
# extremes; on the link plogis(2 sin(1.5 u)) at 1, 2 and 4 times the rule:
# mean 0.002, 0.010, 0.016; the tests bound it).  The logit bound and the
# slope ridge are those of the exact form.  Leave-one-out fits (loo = TRUE)
# and new points t are the lines of the converged working responses, with
# observation j's own terms left out of its fit: the one-step approximation
# of leave-one-out local scoring that the generalised additive model
# literature uses.  It is close to the exact leave-one-out deviance from
# the rule's bandwidth up and optimistic below it, where the working
# responses of a point's neighbours carry its own response (n = 3000, a
# logistic index, h = 0.08: 3032 left out against 3040 on new data, the
# exact form's 3045; equal to 1 in 3000 from h = 0.3 up); this is why
# engine = "auto" keeps the exact form up to binomial_exact_rows.  The
# influence `hat` of observation j on its own fitted probability is the
# smoother's, v_j w_j e1' H^-1 e1 (H the local normal matrix), as for the
# exact form's final Newton step.  `start`: a fit at
# the observations (t = u) whose logits start the rounds, else the logits
# of the local means.
local_scoring <- function(u, y, w, h, t = u, loo = FALSE, start = NULL,
                          lambda = binomial_ridge, logit_max = binomial_logit_max,
                          maxit = 100L, tol = 1e-9) {
  n <- length(u)
  u <- as.double(u); y <- as.double(y); w <- as.double(w); t <- as.double(t)
  m <- length(t)
  threads <- engine_threads(max(n, m))
  sums <- function(q, kmax, at, leave = FALSE) {
    out <- .Call("si_fast_sums", u, q, as.integer(kmax), at, as.double(h),
                 isTRUE(leave), threads, fast_direct(), PACKAGE = "sparseindex")
    if (isTRUE(attr(out, "interrupted"))) si_interrupt()
    out
  }
  # The ridge-penalised local lines of z with weights w v at the points
  # `at`, on the scaled slope s = b h as in the exact form: S0 (the sum of
  # the prior kernel weights, which scales the ridge), A_k and T_k (the
  # kernel moments of w v and w v z in units of h).
  lines <- function(v, z, at, leave = FALSE) {
    F <- sums(cbind(w, w * v, w * v * z), c(0L, 2L, 1L), at, leave)
    S0 <- F[1L, ]; A0 <- F[2L, ]; A1 <- F[3L, ] / h; A2 <- F[4L, ] / h^2
    T0 <- F[5L, ]; T1 <- F[6L, ] / h
    B <- A2 + lambda * S0
    det <- A0 * B - A1^2
    a <- (B * T0 - A1 * T1) / det
    s <- (A0 * T1 - A1 * T0) / det
    capped <- is.finite(a) & abs(a) > logit_max
    # A logit held on its bound keeps the slope that is best with it there.
    a[capped] <- sign(a[capped]) * logit_max
    s[capped] <- (T1[capped] - A1[capped] * a[capped]) / B[capped]
    ok <- S0 > 0 & det > 0 & is.finite(a) & is.finite(s)
    a[!ok] <- NaN
    s[!ok] <- NaN
    list(a = a, s = s, capped = capped & ok, ok = ok, inv00 = B / det)
  }
  working <- function(eta) {
    p <- stats::plogis(eta)
    v <- p * (1 - p)
    list(v = v, z = eta + (y - p) / v)
  }
  eta <- if (!is.null(start) && length(start$eta) == n && all(is.finite(start$eta))) {
    pmin(pmax(start$eta, -logit_max), logit_max)
  } else {
    F <- sums(cbind(w, w * y), c(0L, 0L), u)
    stats::qlogis(pmin(pmax(F[2L, ] / F[1L, ], 1e-3), 1 - 1e-3))
  }
  converged <- FALSE
  for (round in seq_len(maxit)) {
    wk <- working(eta)
    L <- lines(wk$v, wk$z, u)
    change <- max(abs(L$a - eta), na.rm = TRUE)
    eta <- ifelse(L$ok, L$a, eta)
    if (!(change >= tol)) {
      converged <- TRUE
      break
    }
  }
  wk <- working(eta)
  at_obs <- m == n && !isTRUE(loo) && isTRUE(all(t == u))
  if (!at_obs) L <- lines(wk$v, wk$z, if (isTRUE(loo) && m == n) u else t,
                          leave = isTRUE(loo) && m == n)
  status <- ifelse(!L$ok, 3L, ifelse(L$capped, 1L, if (converged) 0L else 2L))
  slope <- L$s / h
  # A point with no observation within the transform's cut-off (10 h) has
  # no line; it gets the exact form's, which rests on its nearest
  # observations.
  far <- which(!L$ok)
  if (length(far) && !isTRUE(loo)) {
    ex <- local_logit(u, y, w, h, t[far], lambda = lambda, logit_max = logit_max)
    L$a[far] <- ex$eta
    slope[far] <- ex$slope
    status[far] <- ex$status
  }
  p <- stats::plogis(L$a)
  hat <- if (at_obs) ifelse(L$ok, wk$v * w * L$inv00, NaN) else rep(NA_real_, m)
  list(eta = L$a, slope = slope, prob = p, dprob = p * (1 - p) * slope,
       hat = hat, status = status, rounds = round)
}

# The engine of the link of a binary fit of n observations: the exact local
# likelihood or its linear-cost form as asked, and for "auto" the exact one
# up to binomial_exact_rows observations.  Measured by
# bench/binary-engines.R (its logistic and non-monotone designs, one
# thread; mean |fitted - true probability| on 20000 new rows): at n = 3000 the fast link's
# optimistic leave-one-out deviance took 0.5 times the rule (errors 0.020
# and 0.018 against the exact link's 0.010 and 0.013, in 6 and 17 s against
# 23 and 25 s); at n = 5000 and 10^4 both chose the same bandwidths and
# directions, with the same errors to 1e-4 (0.016 and 0.016; 0.016 and
# 0.014), in 7 and 11 s against 54 and 50 s at n = 5000 and 25 and 27 s
# against 224 and 205 s at n = 10^4.
binomial_exact_rows <- 5000L
binomial_link_engine <- function(engine_arg, n) {
  if (engine_arg == "auto") if (n <= binomial_exact_rows) "exact" else "fast"
  else engine_arg
}

# The binomial deviance -2 sum w [y log p + (1 - y) log(1 - p)] (zero for
# the saturated model of 0/1 responses), with p kept inside the bounds of
# the fitted logit.
binomial_deviance <- function(y, p, w = rep(1, length(y))) {
  lo <- stats::plogis(-binomial_logit_max)
  p <- pmin(pmax(p, lo), 1 - lo)
  -2 * sum(w * (y * log(p) + (1 - y) * log1p(-p)))
}

# The 0/1 response of a binary fit from 0/1 numbers, a logical or a factor
# with two levels (the second level is the event, as in glm()); anything
# else is an error that names what was given.  Returns the numbers and the
# labels of the two classes.
binary_response <- function(y, arg = "y") {
  what <- function(y) {
    if (is.factor(y)) paste0("a factor with ", nlevels(y), " level",
                              if (nlevels(y) != 1L) "s")
    else if (is.numeric(y)) {
      v <- sort(unique(y[!is.na(y)]))
      paste0("a numeric vector with values ",
             toString(utils::head(format(v, digits = 4), 5L)),
             if (length(v) > 5L) ", ...")
    } else paste0("an object of class \"", class(y)[1L], "\"")
  }
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (!is.null(dim(y)))
    stop_arg("`", arg, "` must be a vector for family = \"binomial\", not a ",
             paste(dim(y), collapse = " x "), " matrix")
  if (anyNA(y)) stop_arg("`", arg, "` must not contain missing values")
  if (is.factor(y)) {
    y <- droplevels(y)
    if (nlevels(y) != 2L)
      stop_arg("family = \"binomial\" needs a response with two classes; `",
               arg, "` is ", what(y))
    return(list(y = as.double(as.integer(y) == 2L), levels = levels(y)))
  }
  if (is.logical(y)) {
    if (length(unique(y)) != 2L)
      stop_arg("family = \"binomial\" needs a response with two classes; `",
               arg, "` is a logical vector with only ", y[1L], " values")
    return(list(y = as.double(y), levels = c("FALSE", "TRUE")))
  }
  if (is.numeric(y) && all(y %in% c(0, 1))) {
    if (length(unique(y)) != 2L)
      stop_arg("family = \"binomial\" needs a response with two classes; `",
               arg, "` is all ", y[1L])
    return(list(y = as.double(y), levels = c("0", "1")))
  }
  stop_arg("family = \"binomial\" needs a response of 0/1 values, a logical ",
           "or a factor with two levels; `", arg, "` is ", what(y))
}

# The working problem of one reweighting round at direction beta: the
# gaussian problem of the local lines of the working responses z with
# weights w v (see the top of this file).  `ll` is the local logistic fit at
# the observations.  The working weights are kept above 1e-6 of their
# largest value, so that observations fitted at probability 0 or 1 still
# count a little in the local lines.
working_problem <- function(bp, ll) {
  p <- ll$prob
  v <- p * (1 - p)
  v <- pmax(v, 1e-6 * max(v))
  q <- bp
  q$y <- ll$eta + (bp$y01 - p) / v
  q$w <- bp$w * v
  q
}

# The local logistic fit at the observations at direction beta, warm-started
# from `start` when given, by the link's engine of the problem.
fit_link <- function(bp, beta, start = NULL, loo = FALSE) {
  u <- drop(bp$x %*% beta)
  engine <- bp$link_engine %||% "exact"
  local_logit(u, bp$y01, bp$w, bp$h, loo = loo, start = start, engine = engine)
}

# The leave-one-out deviance of the link at direction beta: each observation
# predicted by the local logistic fit without it; of the zero direction, by
# the weighted mean of the others.
# `start` (a local logistic fit at the observations, in their order) warm-
# starts the Newton iterations.
loo_deviance <- function(bp, beta, start = NULL) {
  y <- bp$y01; w <- bp$w
  p <- if (all(beta == 0)) (sum(w * y) - w * y) / (sum(w) - w)
       else fit_link(bp, beta, loo = TRUE, start = start)$prob
  binomial_deviance(y, p, w)
}

# The fit at one absolute level from direction beta: reweighting rounds,
# each a few of the gaussian iterations on the working problem, until the
# largest change of a coefficient of the unit direction over a round falls
# below tol.  Returns what fit_level() returns, with `rounds` and the local
# logistic fit `link` at the final direction.
binomial_level <- function(bp, level, beta, entry = FALSE, inner = 5L, hold = FALSE) {
  ll <- fit_link(bp, beta)
  converged <- FALSE
  change <- NA_real_
  total <- 0L
  r <- NULL
  for (round in seq_len(bp$maxit)) {
    q <- working_problem(bp, ll)
    q$maxit <- inner
    q$tol <- bp$tol
    r <- if (entry && round == 1L) fit_from(q, level, beta) else fit_level(q, level, beta)
    total <- total + r$iterations
    if (isTRUE(r$zero)) {
      if (!hold || entry || all(beta == 0))
        return(c(r[setdiff(names(r), "iterations")],
                 list(iterations = total, rounds = round, link = NULL)))
      # hold = TRUE: a direction given at this level (a fit of the path,
      # chosen by the leave-one-out deviance of its link) that the working
      # problem of its own link zeroes.  Where the classes are nearly
      # separated along the index the working weights p (1 - p) collapse,
      # and with them the zeroing level, below the level the path gave (on
      # mtcars am: zeroing level 1.07 at a chosen level of 0.43, three
      # variables, and the constant model was returned).  The direction
      # scored is kept, rather than the constant model nobody chose.
      r <- list(beta = beta, zero = FALSE, held = TRUE)
      change <- 0
      converged <- TRUE
      break
    }
    change <- max(abs(r$beta - beta))
    beta <- r$beta
    ll <- fit_link(bp, beta, start = ll)
    # A round whose first gaussian step already moved by less than tol: the
    # working problem of this direction gives back this direction.
    if (change < bp$tol || (isTRUE(r$converged) && r$iterations <= 1L)) {
      converged <- TRUE
      break
    }
  }
  r$beta <- beta
  r$converged <- converged
  r$change <- change
  r$iterations <- total
  r$rounds <- round
  r$link <- ll
  r
}

# Silverman's rule on the index of beta, as default_h().
binomial_h0 <- function(bp, beta) default_h(bp, beta)

# The multiples of Silverman's rule among which the bandwidth of the
# unpenalised fit is chosen.  Its leave-one-out deviances hold the direction
# fixed, although all p of its coefficients were fitted to the same rows;
# with many coefficients for the rows (p > n / 20) a small bandwidth lets the
# direction bend the index to the noise and still look good, and the
# variables selected at that bandwidth are mostly noise (on simulated
# logistic and probit designs with p = 50 and n = 200 or 500, 20 to 45 false
# positives at 0.5 times the rule, 0 to 3 from 2 times it up).  There the
# sparse methods select at 2 to 8 times the rule, and their link's own
# bandwidth is chosen after selection; "sim", whose direction is the
# unpenalised one, and designs with few coefficients for the rows keep the
# full grid from 0.5 times the rule.
selection_multiples <- function(n, p, method) {
  if (method != "sim" && p > n / 20) c(2, 3, 5, 8) else c(0.5, 0.75, 1, 1.5, 2, 3, 5, 8)
}

# The multiples of the rule left when events are few.  With fewer than 40
# observations in the smaller class, a window of Silverman's width holds only
# a handful of them: the local slopes follow single cases, and the
# leave-one-out deviance, itself a sum over those few cases, cannot tell a
# real bend from one of them.  There the multiples start at 2 (measured on
# mtcars am and vs, 13 and 14 events in 32 rows: out-of-sample deviance
# 0.44 -> 0.33 and 1.03 -> 0.69 with 5 stratified folds; designs with more
# events are not affected).
binomial_floor <- function(bp, mult) {
  few <- min(sum(bp$w[bp$y01 == 1]), sum(bp$w[bp$y01 == 0])) < 40
  if (!few) return(mult)
  kept <- mult[mult >= 2]
  if (length(kept)) kept else 2
}

# The bandwidth of smallest leave-one-out deviance at direction beta among
# multiples of h0 (the larger one of equal deviances).
choose_binomial_h <- function(bp, beta, h0, mult, start = NULL) {
  mult <- binomial_floor(bp, mult)
  dev <- vapply(mult, function(m) {
    q <- bp
    q$h <- m * h0
    loo_deviance(q, beta, start)
  }, 0)
  dev[!is.finite(dev)] <- Inf
  best <- which(dev == min(dev))
  list(h = h0 * mult[max(best)], dev = dev)
}

# The binary sparse single-index fit behind sindex(family = "binomial").
# Arguments as sindex.default(); y already checked by binary_response().
binomial_sindex <- function(x, yb, method, h, penalty, init, standardize, tol,
                            maxit, weights, engine_arg, adaptive, relax, cl,
                            control = fit_control(NULL, list(tol = tol, maxit = maxit))) {
  n <- nrow(x); p <- ncol(x)
  y <- yb$y
  w <- check_weights(weights, n, "weights")
  if (length(penalty) > 1L)
    stop_arg("family = \"binomial\" takes one `penalty` fraction (or NULL, ",
             "the default path), not ", length(penalty))
  if (relax)
    warning("`relax = TRUE` is not available for family = \"binomial\"; ",
            "the lasso-shrunk direction is returned", call. = FALSE)
  engine <- engine_choice(engine_arg, n, p, control$exact_rows)
  link_engine <- binomial_link_engine(engine_arg, n)
  pr <- fit_problem(x, y, w, standardize, method)
  events <- c(sum(w[y == 1]), sum(w[y == 0]))
  if (min(events) < 10)
    warning("sindex: only ", format(min(events), digits = 3), " ",
            if (events[1L] <= events[2L]) paste0("events (", yb$levels[2L], ")")
            else paste0("non-events (", yb$levels[1L], ")"),
            " among ", format(sum(w), digits = 3), " observations: the ",
            "link and the direction rest on very few cases, and the fit ",
            "will be rough", call. = FALSE)
  # The problem of every fit of the gaussian pipeline (its index steps and
  # lasso run on the working problems made from it), with the 0/1 response.
  bp <- new_problem(pr$x, pr$y, w,
                    method = if (method == "sim" || p < n - 1L) "sim" else "smave",
                    engine = engine, control = control)
  bp$y01 <- y
  bp$link_engine <- link_engine
  bp$workspace <- engine_workspace(bp)
  on.exit(engine_workspace_free(bp$workspace), add = TRUE)

  # Start: the user's direction, or the candidate (opg, linear, phd) of the
  # smallest leave-one-out deviance at Silverman's rule.
  cands <- if (!is.null(init)) list(init = fix_sign(unit(init * pr$scale)))
           else start_candidates(bp)
  if (!length(cands)) stop_arg("sindex: no start direction could be computed; give `init`")
  crit <- vapply(cands, function(b) {
    q <- bp
    q$h <- if (is.null(h)) binomial_h0(bp, b) else h
    if (!(q$h > 0)) Inf else loo_deviance(q, b)
  }, 0)
  if (!any(is.finite(crit)))
    stop_arg("the start directions give a constant index; give `init` or `h`")
  k0 <- which.min(crit)
  beta <- cands[[k0]]
  bp$h <- if (is.null(h)) binomial_h0(bp, beta) else h

  # The unpenalised fit (the lasso at a small level when p is not below n),
  # at a bandwidth chosen by the leave-one-out deviance and refitted there.
  small <- function(q, b) if (q$method == "sim") 0 else 1e-2 * zero_level(working_problem(q, fit_link(q, b)), b)
  base <- binomial_level(loose(bp), small(bp, beta), beta)
  if (isTRUE(base$zero)) stop_arg("sindex: the unpenalised direction is zero; give another `init`")
  if (is.null(h)) {
    hc <- choose_binomial_h(bp, base$beta, bp$h, selection_multiples(n, p, method),
                            start = base$link)
    if (hc$h != bp$h) {
      bp$h <- hc$h
      base <- binomial_level(loose(bp), small(bp, base$beta), base$beta)
    }
  }
  # "sim" is the unpenalised fit itself, finished at `tol`; for the sparse
  # methods it only seeds the path.
  if (method == "sim") base <- binomial_level(bp, 0, base$beta)
  start <- list(start = beta, start_method = names(cands)[k0],
                start_crit = stats::setNames(crit, names(cands)))

  res <- if (method == "sim") list(fit = base, path = NULL, penalty = 0)
         else binomial_path(bp, base$beta, penalty, adaptive, method, h_free = is.null(h))
  bp <- res$bp %||% bp
  finish_binomial(res$fit, bp, pr, yb, start, res, cl, method, weights)
}

# The weights of the adaptive lasso for a binary fit, as adaptive_weights()
# makes them for the gaussian one: from a first, plain lasso path (on the
# working problem wq of the unpenalised direction beta_u), its fit of
# smallest leave-one-out deviance gives each variable its weight, and the
# variables it sets to zero stay out.
binomial_adaptive_weights <- function(bp, wq, beta_u) {
  wp <- path_fits(wq, beta_u, default_fractions(10L)[-1L], adaptive = FALSE,
                  relax = FALSE, walk_tol = 1e-4)
  link <- fit_link(bp, beta_u)
  dev <- vapply(seq_len(ncol(wp$beta)), function(k)
    if (wp$info$zero[k] || !wp$info$converged[k]) NA_real_
    else loo_deviance(bp, wp$beta[, k], start = link), 0)
  om <- if (all(is.na(dev))) abs(beta_u) else abs(wp$beta[, which.min(dev)])
  if (!any(om > 0)) om <- abs(beta_u)
  om <- om / max(om)
  list(omega = om, beta = unit(beta_u * (om > 0)))
}

# The leave-one-out deviances of the path's directions B (columns, at the
# absolute `levels`), each predicted by its local logistic link at bp$h.
# The path is walked on the working problem of the unpenalised direction
# beta_u held fixed; where the classes are (nearly) separated along beta_u
# that problem is degenerate (working weights near zero on most rows) and
# its fits need not come back to beta_u as the level falls: on MASS::crabs
# (species from five body measures, separated by a contrast of them) every
# level of the path gave a direction of overall size, with deviances above
# the constant model's.  So the smallest level is also fitted by full
# reweighting rounds from beta_u, and kept in place of the path's fit there
# when its link predicts better (refit = TRUE: a default path, whose
# smallest level is a small fraction; a penalty given is fitted as asked).
path_deviances <- function(bp, B, levels, beta_u, link, refit = TRUE) {
  K <- ncol(B)
  dev <- vapply(seq_len(K), function(k)
    loo_deviance(bp, B[, k], start = if (any(B[, k] != 0)) link), 0)
  r <- if (refit) binomial_level(loose(bp), levels[K], beta_u)
  if (refit && !isTRUE(r$zero)) {
    d <- loo_deviance(bp, r$beta, start = link)
    if (is.finite(d) && d < dev[K]) {
      B[, K] <- r$beta
      dev[K] <- d
    }
  }
  list(beta = B, deviance = dev)
}

# The penalised binary fit: the levels are fractions of the zeroing level of
# the working problem at the unpenalised direction beta_u, and a single fit
# is chosen by the leave-one-out deviance plus log(n) per selected variable (the
# Bayesian criterion on the deviance of the link; the leave-one-out
# deviances hold the direction fixed and do not charge for the variables it
# uses).  With adaptive = TRUE the penalty weights come from the gaussian
# adaptive path on the working problem at beta_u.
binomial_path <- function(bp, beta_u, penalty, adaptive, method, h_free) {
  bp$method <- method
  wq <- working_problem(bp, fit_link(bp, beta_u))
  fr_default <- default_fractions()
  fr <- if (is.null(penalty)) fr_default
        else c(fr_default[fr_default > penalty], penalty)
  K <- length(fr)
  # The path is the gaussian one (path_fits(): the adaptive weights, the
  # penalty scale by bisection, the fits at decreasing levels each started
  # from the one before) on the working problem of the unpenalised fit,
  # held fixed: its working responses carry the link of a good direction at
  # every level, where working problems updated along the path would take
  # the flat link of any poor direction met there and keep it (a local
  # method cannot leave the flat link of an even function once lost).  The
  # levels are compared by the leave-one-out deviance of the local logistic
  # link at their directions, and the level chosen is then fitted by full
  # reweighting rounds from the path's direction.
  if (adaptive) {
    aw <- binomial_adaptive_weights(bp, wq, beta_u)
    wq$omega <- aw$omega
    beta_u <- aw$beta
  }
  wp <- path_fits(wq, beta_u, fr, adaptive = FALSE, relax = FALSE, walk_tol = 1e-4)
  bp$omega <- wp$omega
  levels <- wp$levels
  lmax <- wp$level_max
  B <- wp$beta
  conv <- wp$info$converged
  link <- fit_link(bp, beta_u)
  pd <- path_deviances(bp, B, levels, beta_u, link, refit = is.null(penalty))
  B <- pd$beta
  dev <- pd$deviance
  nz <- colSums(B != 0)
  ntot <- sum(bp$w)
  bic <- dev + log(ntot) * nz
  bic[!conv | !is.finite(bic)] <- NA
  k <- if (!is.null(penalty)) K else if (all(is.na(bic))) K else which.min(bic)
  fit <- if (all(B[, k] == 0))
    list(beta = B[, k], zero = TRUE, converged = TRUE, iterations = 0L, change = 0)
  else binomial_level(bp, levels[k], B[, k], hold = TRUE)
  if (!isTRUE(fit$zero)) {
    if (h_free && length(penalty) <= 1L) {
      # The bandwidth of the selected support: among the multiples h_mult
      # of the control (0.5 to 32) of the rule at the selected index, by
      # the leave-one-out deviance; at 32 times the local lines are nearly
      # one line, the linear logistic model on the selected index.
      h0 <- binomial_h0(bp, fit$beta)
      hc <- choose_binomial_h(bp, fit$beta, h0, ctl(bp)$h_mult, start = fit$link)
      if (min(hc$dev) < loo_deviance(bp, fit$beta, start = fit$link)) {
        q <- bp
        q$h <- hc$h
        r <- binomial_level(q, levels[k], fit$beta)
        if (!isTRUE(r$zero)) {
          bp <- q
          fit <- r
          dev[k] <- loo_deviance(bp, fit$beta)
        }
      }
    }
  }
  path <- list(fraction = fr, level = levels, beta = B, relaxed = B,
               relax = FALSE, deviance = dev, bic = bic, nonzero = nz,
               converged = conv, chosen = k, level_max = lmax,
               omega = bp$omega, h = bp$h)
  list(fit = fit, path = path, penalty = fr[k], bp = bp)
}

# The "sindex_binomial" object of a finished binary fit.
finish_binomial <- function(r, bp, pr, yb, start, res, cl, method, weights) {
  n <- nrow(bp$x)
  w <- bp$w
  y <- bp$y01
  beta <- r$beta
  vnames <- pr$vnames
  zero <- isTRUE(r$zero) || all(beta == 0)
  edf <- 1
  status <- integer(n)
  if (zero) {
    message("sindex: the direction is zero: the fit is the constant model ",
            "(the weighted share of events)")
    index <- rep(0, n)
    prob <- rep(sum(w * y) / sum(w), n)
    eta <- stats::qlogis(prob)
    slope <- dprob <- rep(0, n)
    coefficients <- rep(0, length(beta))
  } else {
    index <- drop(bp$x %*% beta)
    ll <- local_logit(index, y, w, bp$h, engine = bp$link_engine)
    s <- orientation(beta, ll$dprob, w)
    beta <- s * beta
    index <- s * index
    if (s < 0) ll <- local_logit(index, y, w, bp$h, engine = bp$link_engine)
    eta <- ll$eta
    prob <- ll$prob
    slope <- ll$slope
    dprob <- ll$dprob
    status <- ll$status
    if (!all(is.finite(prob)))
      stop_arg("sindex: the fitted probabilities are not finite; increase `h`")
    edf <- sum(ll$hat[w > 0])
    coefficients <- unit(beta / pr$scale)
    capped <- sum(status == 1L)
    if (capped > 0L)
      warning("sindex: the fitted probabilities reach ",
              format(stats::plogis(-binomial_logit_max), digits = 2), " or 1 - ",
              format(stats::plogis(-binomial_logit_max), digits = 2), " (the bound of ",
              "the local logit) at ", capped, " of ", n, " observations: the ",
              "classes are (nearly) separated along the index there; the ",
              "fit is finite, but its probabilities there are bounds, not ",
              "estimates", call. = FALSE)
  }
  names(coefficients) <- names(beta) <- vnames
  rn <- rownames(bp$x)
  names(index) <- rn
  k <- sum(beta != 0)
  dev <- binomial_deviance(y, prob, w)
  null_dev <- binomial_deviance(y, rep(sum(w * y) / sum(w), n), w)
  if (!zero && !isTRUE(r$converged))
    warning("sindex: the direction did not converge in `maxit` = ", bp$maxit,
            " reweighting rounds (last change ", signif(r$change, 3), " >= `tol` = ",
            signif(bp$tol, 3), "); increase `maxit`", call. = FALSE)
  lev <- if (method == "sim") NA_real_ else res$path$level[res$path$chosen]
  structure(list(
    coefficients = coefficients, beta = beta, index = index,
    fitted.values = stats::setNames(prob, rn),
    residuals = stats::setNames(y - prob, rn),
    linear.predictors = stats::setNames(eta, rn),
    slope = dprob, logit_slope = slope, h = bp$h,
    penalty = if (method == "sim") 0 else res$penalty,
    lambda = if (method == "smave") lev else NA_real_,
    tau = if (method == "plix") lev else NA_real_,
    penalty_max = if (method == "sim") NA_real_ else res$path$level_max,
    method = method, family = "binomial", levels = yb$levels,
    standardize = pr$standardize, center = pr$center, scale = pr$scale,
    x = bp$x, y = stats::setNames(y, rn), weights = weights,
    prior.weights = w, engine = bp$engine, link_engine = bp$link_engine,
    adaptive = if (method == "sim") NA else !all(bp$omega == 1),
    omega = stats::setNames(bp$omega, vnames),
    start = stats::setNames(start$start, vnames),
    start_method = start$start_method, start_crit = start$start_crit,
    path = res$path, tuning = NULL, zero = zero,
    iterations = r$iterations, rounds = r$rounds,
    converged = isTRUE(r$converged), change = r$change, damped = isTRUE(r$damped),
    tol = bp$tol, maxit = bp$maxit, control = bp$control,
    deviance = dev, null.deviance = null_dev, edf = edf,
    df = edf + max(k - 1L, 0L), link_status = status, nobs = n,
    call = cl), class = c("sindex_binomial", "sindex"))
}

# Hooks of the bootstrap (R/boot.R) for binary fits.  A replicate refits
# with the family of the fit; its control (which the bootstrap passes on)
# holds the rest of the estimator.  A binary fit saved before it kept its
# control passes its adaptive weights.
boot_family_args <- function(fit) {
  if (!identical(fit$family, "binomial")) return(list())
  c(list(family = "binomial"),
    if (is.null(fit$control) && !is.na(fit$adaptive %||% NA))
      list(adaptive = fit$adaptive))
}

# The engine argument of a replicate: the fit's engine, or "auto" for a
# binary fit whose link and index steps ran on different engines (as "auto"
# chose them for its size, which a replicate shares).
boot_engine <- function(fit) {
  if (identical(fit$family, "binomial") && !is.null(fit$link_engine) &&
      !identical(fit$link_engine, fit$engine)) "auto" else fit$engine
}

# The link of a fit (or a replicate) at index values t: the gaussian fit's
# local lines, or for a binary fit the local logistic fits, on the
# probability scale.
boot_link <- function(fit, t) {
  if (identical(fit$family, "binomial"))
    return(local_logit(fit$index, fit$y, fit$prior.weights %||% fit_weights(fit),
                       fit$h, t, engine = fit$link_engine %||% "exact")$prob)
  link_at(fit$index, fit$y, fit_weights(fit), fit$h, t,
          engine = fit$engine %||% "exact")$level
}

# K-fold cross-validation of a binary fit over the penalty fractions, at the
# bandwidth of the fit on all the data (behind cv.sindex(family =
# "binomial")).  The folds are stratified by the response: each class is
# dealt out to the folds in turn, in random order, so that every fold has
# its share of events.  Every fold's fit is scored on its held-out rows by
# the weighted mean of the measure; the cross-validated error is the
# weighted mean over folds (weights: the fold's total prior weight) and its
# standard error the weighted spread of the fold means over sqrt(K - 1), as
# cv.glmnet's grouped errors.  "auc" is computed within each fold (an AUC
# of pooled predictions of different fits would mix their scales) and is
# maximised; the others are minimised.
binomial_folds <- function(y01, nfolds) {
  # The rows of each class in random order, the classes one after the
  # other, dealt out to the folds in turn: every fold has its share of each
  # class (to within one), and the fold sizes differ by at most one.
  shuffle <- function(i) i[sample.int(length(i))]
  ord <- c(shuffle(which(y01 == 0)), shuffle(which(y01 == 1)))
  foldid <- integer(length(y01))
  foldid[ord] <- rep_len(seq_len(nfolds), length(ord))
  foldid
}

binomial_measure <- function(y, p, w, type) {
  switch(type,
    deviance = binomial_deviance(y, p, w) / sum(w),
    mse = sum(w * (y - p)^2) / sum(w),
    class = sum(w * ((p > 0.5) != (y == 1))) / sum(w),
    auc = {
      # The weighted Mann-Whitney statistic: the share of (event, non-event)
      # weight pairs ordered by the prediction, ties counted half.
      e <- y == 1
      if (!any(e) || all(e)) NA_real_ else {
        pe <- p[e]; we <- w[e]; pn <- p[!e]; wn <- w[!e]
        gt <- outer(pe, pn, ">") + 0.5 * outer(pe, pn, "==")
        sum(we * gt %*% wn) / (sum(we) * sum(wn))
      }
    })
}

# The multiples of the full fit's bandwidth that a binary cross-validation
# compares when `h_mult` is not given: half to four times, where the full
# fit's own choice already spans 0.5 to 32 times Silverman's rule (at 32
# the link is the logistic line on the index).  Each point of the grid costs
# one fit per fold and penalty, so the grid is shorter than the gaussian
# one, whose folds reuse the paths of one bandwidth.
binomial_cv_mult <- c(0.5, 1, 2, 4)

# The fold fits of one bandwidth and their scores on the held-out rows (one
# task of the grid for run_jobs()): a fold x penalty matrix of the measure.
cv_binomial_job <- function(j, job) {
  K <- max(job$foldid)
  raw <- matrix(NA_real_, K, length(job$penalty))
  for (k in seq_len(K)) {
    test <- job$foldid == k
    for (i in seq_along(job$penalty)) {
      f <- tryCatch(suppressWarnings(job$fitone(which(!test), job$penalty[i], job$h[j])),
                    error = function(e) NULL)
      if (is.null(f)) next
      p <- stats::predict(f, job$x[test, , drop = FALSE], type = "response")
      raw[k, i] <- binomial_measure(job$y01[test], p, job$w[test], job$type.measure)
    }
  }
  raw
}

# K-fold cross-validation of a binary fit over a grid of penalty fractions
# and bandwidths (behind cv.sindex(family = "binomial")).  The bandwidths
# are `h` when given, else `h_mult` (by default binomial_cv_mult) times the
# bandwidth that the fit on all the data chooses.  Every point's error is
# the weighted mean of its fold errors, its standard error their weighted
# spread over sqrt(K - 1).  The min choice has the best error; the 1se
# choice is, among the points within one standard error of it, the largest
# penalty, and at that penalty the largest bandwidth (the sparser
# direction, then the smoother link), as for gaussian fits.
cv_binomial <- function(x, y, method, h, penalty, ..., weights, nfolds, foldid,
                        type.measure = "deviance", h_mult = NULL, cl = NULL, call) {
  dots <- list(...)
  dots$family <- NULL
  n <- nrow(x)
  yb <- binary_response(y, "y")
  y01 <- yb$y
  w <- check_weights(weights, n, "weights")
  type.measure <- check_choice(type.measure %||% "deviance",
                               c("deviance", "class", "auc", "mse"), "type.measure")
  if (method == "sim")
    stop_arg("cv.sindex: method \"sim\" has no penalty to choose")
  if (is.null(foldid)) {
    nfolds <- check_count(nfolds %||% 5L, "nfolds", min = 2L)
    if (nfolds > min(table(factor(y01, levels = 0:1))))
      stop_arg("`nfolds` = ", nfolds, " is more than the observations of the ",
               "smaller class (", min(table(factor(y01, levels = 0:1))), ")")
    foldid <- binomial_folds(y01, nfolds)
  } else {
    if (length(foldid) != n || anyNA(foldid))
      stop_arg("`foldid` must have length ", n, " and no missing values")
    foldid <- match(foldid, sort(unique(foldid)))
    if (max(foldid) < 2L) stop_arg("`foldid` must give at least 2 folds")
  }
  K <- max(foldid)
  pen <- if (is.null(penalty)) default_fractions(10L)
         else sort(unique(check_grid(penalty, "penalty", nonnegative = TRUE, max = 1)),
                   decreasing = TRUE)
  fitone <- function(rows, pen_k, hh)
    suppressMessages(do.call(sindex.default, c(list(x[rows, , drop = FALSE], y01[rows],
      method = method, h = hh, penalty = pen_k, weights = w[rows],
      family = "binomial"), dots)))
  if (!is.null(h)) {
    hs <- sort(unique(check_grid(h, "h", positive = TRUE)))
  } else {
    mult <- sort(unique(check_grid(h_mult %||% binomial_cv_mult, "h_mult", positive = TRUE)))
    # The bandwidth of the fit on all the data (at its own choice of
    # penalty) sets the scale of the grid.
    hs <- fitone(seq_len(n), NULL, NULL)$h * mult
  }
  H <- length(hs)
  run_backend(cl)
  job <- list(x = x, y01 = y01, w = w, foldid = foldid, penalty = pen, h = hs,
              type.measure = type.measure, fitone = fitone)
  runs <- run_jobs(seq_len(H), cv_binomial_job, job, cl = cl)
  raw <- array(NA_real_, c(K, length(pen), H),
               dimnames = list(fold = NULL, penalty = format(pen, digits = 4L),
                               h = format(hs, digits = 4L)))
  for (j in seq_len(H)) if (is.matrix(runs[[j]]$value)) raw[, , j] <- runs[[j]]$value
  fw <- vapply(seq_len(K), function(k) sum(w[foldid == k]), 0)
  cvm <- cvsd <- matrix(NA_real_, length(pen), H, dimnames = dimnames(raw)[2:3])
  for (j in seq_len(H)) for (i in seq_along(pen)) {
    o <- !is.na(raw[, i, j])
    if (!any(o)) next
    cvm[i, j] <- sum(fw[o] * raw[o, i, j]) / sum(fw[o])
    if (sum(o) >= 2L)
      cvsd[i, j] <- sqrt(sum(fw[o] * (raw[o, i, j] - cvm[i, j])^2) / sum(fw[o]) / (sum(o) - 1))
  }
  if (!any(is.finite(cvm))) stop_arg("cv.sindex: no fold fit could be scored")
  sgn <- if (type.measure == "auc") -1 else 1
  crit <- sgn * cvm
  b_min <- which(crit == min(crit, na.rm = TRUE), arr.ind = TRUE)
  # Ties (the constant model at every bandwidth): the largest penalty, then
  # the largest bandwidth.
  b_min <- b_min[order(b_min[, 1L], -b_min[, 2L]), , drop = FALSE][1L, ]
  limit <- crit[b_min[1L], b_min[2L]] + (cvsd[b_min[1L], b_min[2L]] %|NA|% 0)
  ok <- which(!is.na(crit) & crit <= limit, arr.ind = TRUE)
  i1 <- min(ok[, 1L])
  b_1se <- c(i1, max(ok[ok[, 1L] == i1, 2L]))
  final <- function(b) {
    f <- fitone(seq_len(n), pen[b[1L]], hs[b[2L]])
    f$call <- fit_call_binomial(call, method, hs[b[2L]], pen[b[1L]])
    f
  }
  fit_min <- final(b_min)
  fit_1se <- if (all(b_1se == b_min)) fit_min else final(b_1se)
  structure(list(h = hs, penalty = pen, cvm = cvm, cvsd = cvsd,
                 cvup = cvm + cvsd, cvlo = cvm - cvsd, cvraw = raw,
                 type.measure = type.measure,
                 name = c(deviance = "Binomial deviance", class = "Misclassification error",
                          auc = "AUC", mse = "Mean squared error")[[type.measure]],
                 h.min = hs[b_min[2L]], penalty.min = pen[b_min[1L]],
                 h.1se = hs[b_1se[2L]], penalty.1se = pen[b_1se[1L]],
                 fit = fit_min, fit.1se = fit_1se, method = method, n = n,
                 family = "binomial", levels = yb$levels, foldid = foldid,
                 call = call),
            class = c("cv.sindex_binomial", "cv.sindex"))
}

`%|NA|%` <- function(a, b) if (is.na(a)) b else a

fit_call_binomial <- function(call, method, h, penalty) {
  call[[1L]] <- quote(sindex)
  call$nfolds <- call$foldid <- call$type.measure <- call$cl <- call$progress <- NULL
  call$h_mult <- NULL
  call$method <- method
  call$h <- h
  call$penalty <- penalty
  call
}

#' @rdname sindex_binomial
#' @export
print.cv.sindex_binomial <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  hs <- if (length(x$h) == 1L) paste0("h = ", format(x$h, digits = digits))
        else paste0(length(x$h), " bandwidths (", format(min(x$h), digits = digits),
                    " to ", format(max(x$h), digits = digits), ")")
  cat(max(x$foldid), "-fold cross-validation of a binary \"", x$method, "\" fit over ",
      length(x$penalty), " penalties and ", hs,
      " (folds stratified by the response)\n\nMeasure: ", x$name, "\n\n", sep = "")
  at <- function(pen, h) cbind(match(pen, x$penalty), match(h, x$h))
  b <- rbind(at(x$penalty.min, x$h.min), at(x$penalty.1se, x$h.1se))
  tab <- data.frame(h = x$h[b[, 2L]], penalty = x$penalty[b[, 1L]],
                    measure = x$cvm[b], se = x$cvsd[b],
                    nonzero = c(sum(x$fit$coefficients != 0),
                                sum(x$fit.1se$coefficients != 0)),
                    row.names = c("min", "1se"))
  print(tab, digits = digits)
  invisible(x)
}

#' @export
predict.cv.sindex_binomial <- function(object, newdata, s = "1se",
                                       type = c("link", "response", "class"), ...) {
  s <- check_choice(s, c("min", "1se"), "s")
  fit <- if (s == "min") object$fit else object$fit.1se
  if (missing(newdata)) stats::predict(fit, type = type, ...)
  else stats::predict(fit, newdata, type = type, ...)
}

# The error against the log penalty fraction, one curve per bandwidth
# (darker for wider), with the standard-error bars of the bandwidth of the
# min choice; the min (circle) and 1se (triangle) choices are marked.
#' @export
plot.cv.sindex_binomial <- function(x, ...) {
  lp <- log(x$penalty)
  H <- length(x$h)
  jm <- match(x$h.min, x$h)
  cols <- if (H == 1L) "firebrick" else grDevices::hcl.colors(H + 1L, "Reds 3", rev = TRUE)[-1L]
  # The range covers the bars of the min choice's bandwidth and every curve
  # up to the constant model's error (curves above it run off the top).
  cm <- x$cvm
  top <- max(x$cvup[, jm], cm[1L, ], na.rm = TRUE)
  if (x$type.measure == "auc") top <- max(cm, x$cvup[, jm], na.rm = TRUE)
  bottom <- min(x$cvlo[, jm], cm, na.rm = TRUE)
  if (x$type.measure == "auc") bottom <- min(x$cvlo[, jm], cm[1L, ], na.rm = TRUE)
  args <- utils::modifyList(list(x = range(lp), y = c(bottom, top), type = "n",
                                 xlab = "log(penalty fraction)", ylab = x$name,
                                 main = paste0(max(x$foldid), "-fold cross-validation")),
                            list(...))
  do.call(graphics::plot, args)
  for (j in seq_len(H))
    graphics::lines(lp, cm[, j], type = "b", pch = 20, cex = 0.7, col = cols[j])
  ok <- is.finite(x$cvlo[, jm]) & x$cvup[, jm] > x$cvlo[, jm]
  graphics::arrows(lp[ok], x$cvlo[ok, jm], lp[ok], x$cvup[ok, jm], angle = 90,
                   code = 3, length = 0.03, col = cols[jm])
  at <- function(pen, h) cbind(match(pen, x$penalty), match(h, x$h))
  bm <- at(x$penalty.min, x$h.min); b1 <- at(x$penalty.1se, x$h.1se)
  graphics::points(lp[bm[1L]], cm[bm], pch = 19, cex = 1.4)
  graphics::points(lp[b1[1L]], cm[b1], pch = 17, cex = 1.4)
  graphics::abline(v = log(c(x$penalty.min, x$penalty.1se)), lty = 3, col = "grey50")
  leg <- c(if (H > 1L) paste0("h = ", format(x$h, digits = 3)), "min", "1se")
  graphics::legend(if (x$type.measure == "auc") "bottomleft" else "topleft",
                   legend = leg, bty = "n", cex = 0.8,
                   col = c(if (H > 1L) cols, "black", "black"),
                   lty = c(if (H > 1L) rep(1L, H), 0L, 0L),
                   pch = c(if (H > 1L) rep(20L, H), 19L, 17L))
  invisible(x)
}

# The fits of a binary cross-validation from the formula method, with the
# terms that let them predict from new data frames.
binomial_cv_formula <- function(out, mt, mf, x) {
  for (nm in c("fit", "fit.1se")) {
    f <- out[[nm]]
    f$call <- fit_call_binomial(out$call, out$method, out$h,
                                if (nm == "fit") out$penalty.min else out$penalty.1se)
    names(f$call)[names(f$call) == "x"] <- "formula"
    f$terms <- mt
    f$xlevels <- .getXlevels(mt, mf)
    f$contrasts <- attr(x, "contrasts")
    f$na.action <- attr(mf, "na.action")
    out[[nm]] <- f
  }
  out
}
