eps <- 2^-52

# The 3 x 3 problem whose whole path is known in closed form: breakpoints at
# the levels 3, 3/2, 7/9, 2/3 and 2/5, then the closing step to 0.
G3 <- matrix(c(9, 2, -3, 2, 16, -6, -3, -6, 3), 3, 3)
c3 <- c(-3, -1, 2)

# Path state as lasso_1st_step leaves it, kept as a list between .C calls.
path_start <- function(G, c) {
  p <- length(c)
  r <- si_call("lasso_1st_step", p, G, c, 0, integer(p), 0L, 0L,
               double(p * p), double(p))
  list(p = p, G = G, c = c, lam = r[[4]], act = r[[5]], nact = r[[6]],
       event = r[[7]], L = r[[8]], beta = r[[9]], step = NA_real_)
}

path_step <- function(s) {
  p <- s$p
  r <- si_call("lasso_step", p, s$G, s$c, eps, s$lam, s$act, s$nact, 0L, s$L,
               s$beta, 0, double(p), double(p), double(p), NAOK = TRUE)
  modifyList(s, list(c = r[[3]], lam = r[[5]], act = r[[6]], nact = r[[7]],
                     event = r[[8]], L = r[[9]], beta = r[[10]], step = r[[11]]))
}

lasso_at <- function(G, c, lambda) {
  p <- length(c)
  r <- si_call("lasso_lambda", p, G, c, lambda, eps, double(p), NAOK = TRUE)
  list(beta = r[[6]], c = r[[3]])
}

random_pd <- function(p, n = 2L * p + 5L) {
  X <- matrix(rnorm(n * p), n, p) %*% diag(runif(p, 0.3, 3), p)
  crossprod(X) / n
}

# Largest violation of the lasso optimality conditions at level lambda,
# relative to the size of the gradient terms.
kkt_violation <- function(G, c, beta, lambda) {
  g <- c - drop(G %*% beta)
  nz <- beta != 0
  dev <- c(abs(g[nz] - lambda * sign(beta[nz])), pmax(abs(g[!nz]) - lambda, 0))
  max(dev) / max(abs(c), abs(G) %*% abs(beta), 1)
}

# Evaluates expr in a forked child and returns its value; fails (and kills the
# child) when it does not finish in time, so that a walk that never ends
# fails the test run instead of stalling it.
within_time <- function(expr, seconds = 30) {
  job <- parallel::mcparallel(expr, silent = TRUE)
  res <- parallel::mccollect(job, wait = FALSE, timeout = seconds)
  if (is.null(res)) {
    tools::pskill(job$pid, tools::SIGKILL)
    suppressWarnings(parallel::mccollect(job, wait = FALSE, timeout = 5))
    stop(sprintf("did not return within %g s", seconds), call. = FALSE)
  }
  res[[1]]
}

test_that("the lasso engine is found by name", {
  expect_exported(si_exported_names$lasso)
})

test_that("lasso_1st_step starts at the first largest correlation", {
  G <- matrix(c(4, 1, 2, 1, 9, 3, 2, 3, 16), 3, 3)
  cases <- list(
    list(c = c(3, -5, 5), lam = 5, event = 2L, act = c(1L, 0L, 2L),
         col = c(3, G[1, 2], G[3, 2])),
    list(c = c(-7, 5, 6), lam = 7, event = 1L, act = 0:2, col = c(2, G[2, 1], G[3, 1])),
    list(c = c(1, -2, -3), lam = 3, event = 3L, act = c(2L, 1L, 0L),
         col = c(4, G[2, 3], G[1, 3])),
    list(c = c(0, 0, 0), lam = 0, event = 1L, act = 0:2, col = c(2, G[2, 1], G[3, 1])))
  for (cs in cases) {
    L0 <- rep(-1, 9)
    r <- si_call("lasso_1st_step", 3L, G, cs$c, 0, integer(3), 0L, 0L, L0, rep(8, 3))
    expect_identical(r[[3]], cs$c)
    expect_identical(r[[4]], cs$lam)
    expect_identical(r[[5]], cs$act)
    expect_identical(r[[6]], 1L)
    expect_identical(r[[7]], cs$event)
    expect_identical(r[[8]][1:3], cs$col)
    expect_identical(r[[8]][4:9], rep(-1, 6))
    expect_identical(r[[9]], double(3))
  }
  r <- si_call("lasso_1st_step", 1L, 6.25, -2, 0, 5L, 0L, 0L, 0, 1)
  expect_identical(r[c(4:9)], list(2, 0L, 1L, 1L, 2.5, 0))
})

test_that("the breakpoint steps walk the worked paths", {
  s <- path_start(diag(2), c(3, 1))
  expect_identical(c(s$lam, s$event), c(3, 1))
  s <- path_step(s)
  expect_identical(list(s$step, s$lam, s$beta, s$c, s$event, s$nact),
                   list(2, 1, c(2, 0), c(1, 1), 2L, 2L))
  s <- path_step(s)
  expect_identical(list(s$step, s$lam, s$beta, s$c, s$event, s$nact),
                   list(1, 0, c(3, 1), c(1, 1), 0L, 2L))

  s <- path_start(G3, c3)
  expect_identical(c(s$lam, s$event), c(3, 1))
  expected <- list(
    list(event = 3L, lam = 3 / 2, act = c(0L, 2L, 1L), nact = 2L, c = c(-3 / 2, -2 / 3, 3 / 2)),
    list(event = 2L, lam = 7 / 9, act = c(0L, 2L, 1L), nact = 3L, c = c(-7 / 9, 7 / 9, 7 / 9)),
    list(event = -1L, lam = 2 / 3, act = c(1L, 2L, 0L), nact = 2L, c = c(-2 / 3, 2 / 3, 2 / 3)),
    list(event = 1L, lam = 2 / 5, act = c(1L, 2L, 0L), nact = 3L, c = c(2 / 5, 2 / 5, 2 / 5)),
    list(event = 0L, lam = 0, act = c(1L, 2L, 0L), nact = 3L, c = c(2 / 5, 2 / 5, 2 / 5)))
  for (e in expected) {
    lam_before <- s$lam
    s <- path_step(s)
    expect_identical(s$event, e$event)
    expect_equal(s$lam, e$lam, tolerance = 1e-14)
    expect_equal(s$step, lam_before - s$lam, tolerance = 1e-14)
    expect_identical(s$act, e$act)
    expect_identical(s$nact, e$nact)
    expect_equal(s$c, e$c, tolerance = 1e-14)
    if (e$event < 0) expect_identical(s$beta[1], 0)
    # Every breakpoint is a lasso solution of the original problem.
    expect_lt(kkt_violation(G3, c3, s$beta, s$lam), 1e-14)
  }
  expect_equal(s$beta, c(1, 7 / 4, 31 / 6), tolerance = 1e-14)
  # Past the end of the path nothing moves.
  again <- path_step(s)
  expect_identical(again[c("beta", "c", "act", "nact", "lam", "event", "step")],
                   modifyList(s, list(step = 0))[c("beta", "c", "act", "nact", "lam", "event", "step")])
})

test_that("lasso_lambda gives the listed solutions and leaves c as the walk does", {
  cases <- list(
    list(lambda = 5, beta = c(0, 0, 0), c = c3),
    list(lambda = 3, beta = c(0, 0, 0), c = c3),
    list(lambda = 2, beta = c(-1 / 9, 0, 0), c = c(-3 / 2, -2 / 3, 3 / 2)),
    list(lambda = 1, beta = c(-1 / 6, 0, 1 / 6), c = c(-7 / 9, 7 / 9, 7 / 9)),
    list(lambda = 1 / 2, beta = c(0, 3 / 8, 5 / 4), c = c(2 / 5, 2 / 5, 2 / 5)),
    list(lambda = 0, beta = c(1, 7 / 4, 31 / 6), c = c(2 / 5, 2 / 5, 2 / 5)))
  for (cs in cases) {
    r <- lasso_at(G3, c3, cs$lambda)
    expect_equal(r$beta, cs$beta, tolerance = 1e-14, info = cs$lambda)
    expect_equal(r$c, cs$c, tolerance = 1e-14, info = cs$lambda)
  }
  expect_identical(lasso_at(G3, c3, 3)$c, c3)
  expect_equal(lasso_at(diag(2), c(3, 1), 2)$beta, c(1, 0))
  expect_equal(lasso_at(diag(2), c(3, 1), 1 / 2)$beta, c(5 / 2, 1 / 2))
})

test_that("lasso_lambda with one variable is soft thresholding", {
  for (g in c(0.5, 2)) for (c0 in c(-3, 2.5)) for (lambda in c(0, 1, 2.5, 4)) {
    expected <- if (lambda < abs(c0)) sign(c0) * (abs(c0) - lambda) / g else 0
    expect_equal(lasso_at(matrix(g), c0, lambda)$beta, expected, tolerance = 1e-15)
  }
})

test_that("lasso_lambda satisfies the lasso optimality conditions on random problems", {
  set.seed(11)
  for (p in c(1L, 2L, 3L, 8L, 30L, 120L, 300L)) {
    G <- random_pd(p)
    c0 <- rnorm(p, sd = 2)
    lam0 <- max(abs(c0))
    for (frac in c(1.2, 1, 0.9, 0.5, 0.2, 0.05, 0.01, 1e-4, 0)) {
      lambda <- frac * lam0
      beta <- lasso_at(G, c0, lambda)$beta
      expect_lt(kkt_violation(G, c0, beta, lambda), 1e-12)
      if (frac >= 1) expect_identical(beta, double(p))
    }
  }
})

test_that("variables that tie enter and leave together", {
  # G = I, c = (1, 1): both correlations are at the starting level, and the
  # second variable enters with a step of 0 rather than being lost.
  s <- path_step(path_start(diag(2), c(1, 1)))
  expect_identical(c(s$event, s$nact), c(2L, 2L))
  expect_identical(s$lam, 1)
  expect_equal(lasso_at(diag(2), c(1, 1), 0.5)$beta, c(0.5, 0.5))
  expect_equal(lasso_at(diag(2), c(3, 3), 0)$beta, c(3, 3))
  # Problems with two exchangeable variables (and one of them sign-flipped):
  # their correlations reach the level together and their coefficients reach
  # zero together, at every level.
  set.seed(5)
  worst <- 0
  for (r in 1:150) {
    p <- 2L + r %% 6L
    G <- random_pd(p)
    c0 <- rnorm(p)
    P <- diag(p)
    P[1:2, 1:2] <- c(0, 1, 1, 0)
    G <- (G + P %*% G %*% P) / 2
    c0 <- (c0 + drop(P %*% c0)) / 2
    if (r %% 2L == 1L) {
      S <- diag(c(-1, rep(1, p - 1L)))
      G <- S %*% G %*% S
      c0 <- drop(S %*% c0)
    }
    for (lambda in c(0.7, 0.4, 0.2, 0.05, 0) * max(abs(c0)))
      worst <- max(worst, kkt_violation(G, c0, lasso_at(G, c0, lambda)$beta, lambda))
  }
  expect_lt(worst, 1e-12)
})

test_that("lasso_lambda at a breakpoint is the state the walk reaches there", {
  set.seed(12)
  for (p in c(4L, 12L, 40L)) {
    G <- random_pd(p)
    c0 <- rnorm(p)
    s <- path_start(G, c0)
    breaks <- list()
    repeat {
      s <- path_step(s)
      if (s$event == 0) break
      breaks[[length(breaks) + 1]] <- s
    }
    expect_gte(length(breaks), p - 1)
    for (b in breaks[unique(round(seq(1, length(breaks), length.out = 6)))]) {
      r <- lasso_at(G, c0, b$lam)
      expect_identical(r$beta, b$beta)
      expect_identical(r$c, b$c)
    }
  }
})

check_factor <- function(G, act, nact, L) {
  p <- nrow(G)
  L <- matrix(L, p, p)
  if (nact > 0) {
    a <- act[seq_len(nact)] + 1L
    F <- L[seq_len(nact), seq_len(nact), drop = FALSE]
    F[upper.tri(F)] <- 0
    expect_equal(tcrossprod(F), G[a, a, drop = FALSE], tolerance = 1e-12)
    if (nact < p) {
      inact <- act[(nact + 1):p] + 1L
      expect_identical(L[(nact + 1):p, seq_len(nact), drop = FALSE], G[inact, a, drop = FALSE])
    }
  }
  expect_setequal(act, 0:(p - 1))
}

test_that("factor updates keep the factor and the raw rows of the active set", {
  pick <- function(x) x[sample.int(length(x), 1L)]
  set.seed(13)
  p <- 9L
  G <- random_pd(p)
  act <- 0:(p - 1); nact <- 0L; L <- rep(NaN, p * p)
  for (k in 1:200) {
    add <- nact == 0 || (nact < p && runif(1) < 0.55)
    if (add) {
      pos <- pick(nact:(p - 1))
      v <- act[pos + 1]
      r <- si_call("lasso_add", p, G, as.integer(pos), act, nact, L, NAOK = TRUE)
      expect_identical(r[[4]][r[[5]]], v)
    } else {
      pos <- pick(0:(nact - 1))
      v <- act[pos + 1]
      r <- si_call("lasso_remove", p, G, as.integer(pos), act, nact, L, NAOK = TRUE)
      expect_identical(r[[4]][r[[5]] + 1], v)
    }
    expect_identical(r[[3]], as.integer(pos))
    act <- r[[4]]; nact <- r[[5]]; L <- r[[6]]
    check_factor(G, act, nact, L)
  }
})

test_that("factor updates handle the first, last and only positions", {
  set.seed(14)
  p <- 10L
  G <- random_pd(p)
  build <- function(vars) {
    act <- c(vars, setdiff(0:(p - 1), vars)); L <- double(p * p)
    act0 <- act
    for (i in seq_along(vars)) {
      r <- si_call("lasso_add", p, G, as.integer(i - 1), act, as.integer(i - 1), L)
      act <- r[[4]]; L <- r[[6]]
    }
    expect_identical(act, act0)
    list(act = act, L = L)
  }
  s <- build(c(4L, 7L, 9L))
  r <- si_call("lasso_remove", p, G, 0L, s$act, 3L, s$L)
  expect_identical(r[[4]][1:3], c(9L, 7L, 4L))
  expect_identical(r[[5]], 2L)
  check_factor(G, r[[4]], 2L, r[[6]])

  # Removing the last active position keeps the leading factor.
  r <- si_call("lasso_remove", p, G, 2L, s$act, 3L, s$L)
  expect_identical(r[[4]], s$act)
  expect_identical(matrix(r[[6]], p)[1:2, 1:2], matrix(s$L, p)[1:2, 1:2])
  check_factor(G, r[[4]], 2L, r[[6]])

  # Adding at pos = nact moves nothing.
  r <- si_call("lasso_add", p, G, 3L, s$act, 3L, s$L)
  expect_identical(r[[4]], s$act)
  expect_identical(matrix(r[[6]], p)[-4, 1:3], matrix(s$L, p)[-4, 1:3])
  check_factor(G, r[[4]], 4L, r[[6]])

  # The only active variable: nact falls to 0, nothing else is written.
  s1 <- build(5L)
  r <- si_call("lasso_remove", p, G, 0L, s1$act, 1L, s1$L)
  expect_identical(r[c(4, 5, 6)], list(s1$act, 0L, s1$L))

  # An entry on the empty set gives what lasso_1st_step gives.
  c0 <- replace(double(p), 6, 3)
  first <- si_call("lasso_1st_step", p, G, c0, 0, integer(p), 0L, 0L, double(p * p), double(p))
  r <- si_call("lasso_add", p, G, 5L, 0:(p - 1), 0L, double(p * p))
  expect_identical(r[[4]], first[[5]])
  expect_identical(r[[6]][1:p], first[[8]][1:p])

  # Leaving p - 1 active variables.
  sp <- build(0:(p - 1))
  r <- si_call("lasso_remove", p, G, 3L, sp$act, p, sp$L)
  check_factor(G, r[[4]], p - 1L, r[[6]])
})

test_that("the scans take strictly smaller candidates in their fixed order", {
  # Removal: t <= eps is never taken, and an equal ratio later keeps the
  # first position.
  r <- si_call("lasso_steplength_remove", 4L, c(3L, 0L, 1L, 2L), c(-1, 2, 1, 1e-17),
               c(-1, 1, -2, 1), eps, 10, -1L)
  expect_identical(r[6:7], list(1, 1L))
  r <- si_call("lasso_steplength_remove", 1L, 0L, 1, 1, eps, 10, -1L)
  expect_identical(r[6:7], list(10, -1L))
  # Entry: both crossings of each inactive variable are candidates.
  r <- si_call("lasso_steplength_add", 3L, 1L, c(0L, 1L, 2L), c(2, 0.5, -1.5), 2,
               c(1, 0), eps, 3, 0L, 0L)
  expect_identical(r[8:10], list(0.5, 2L, 1L))
  r <- si_call("lasso_steplength_add", 3L, 1L, c(0L, 1L, 2L), c(2, 1, 1), 2,
               c(0, 0), eps, 3, 0L, 0L)
  expect_identical(r[8:10], list(1, 1L, 1L))
  r <- si_call("lasso_steplength_add", 2L, 1L, c(0L, 1L), c(2, 2), 2, 0, eps, 3, 7L, 0L)
  expect_identical(r[8:10], list(3, 7L, 0L))
  # A removal and an entry at the same step: the removal is applied.
  G <- diag(2)
  s <- list(p = 2L, G = G, c = c(2, 1), lam = 2, act = c(0L, 1L), nact = 1L,
            L = c(1, 0, 0, 0), beta = c(-1, 0))
  s <- path_step(s)
  expect_identical(c(s$event, s$step, s$nact), c(-1, 1, 0))
})

test_that("wlasso0 gives the worked weighted fits", {
  X <- matrix(c(1, 2, 3, 4, 0, 1, 1, 3), 4, 2)
  y <- c(1, 3, 2, 5)
  fit <- function(w, lambda) {
    r <- si_call("wlasso0", 4L, 2L, y, X, w, lambda, 0, double(2), double(4),
                 double(2), double(2))
    list(ybar = r[[7]], xbar = r[[8]], G = matrix(r[[9]], 2), c = r[[10]], beta = r[[11]])
  }
  f <- fit(rep(1, 4), 7)
  expect_equal(f$ybar, 2.75)
  expect_equal(f$xbar, c(2.5, 1.25))
  expect_equal(f$G, matrix(c(5, 4.5, 4.5, 4.75), 2))
  expect_identical(f$beta, c(0, 0))
  expect_equal(f$c, c(5.5, 6.25))
  expect_equal(fit(rep(1, 4), 1)$beta, c(0, 21 / 19), tolerance = 1e-14)
  expect_equal(fit(rep(1, 4), 0)$beta, c(-4 / 7, 13 / 7), tolerance = 1e-14)
  f2 <- fit(rep(2, 4), 2)
  expect_equal(f2$beta, c(0, 21 / 19), tolerance = 1e-14)
  expect_equal(c(f2$ybar, f2$xbar), c(2.75, 2.5, 1.25))
  # A zero weight removes its observation.
  w <- c(1, 0, 2, 0.5)
  r <- si_call("wlasso0", 4L, 2L, y, X, w, 0.3, 0, double(2), double(4), double(2), double(2))
  keep <- w > 0
  r3 <- si_call("wlasso0", 3L, 2L, y[keep], X[keep, ], w[keep], 0.3, 0, double(2),
                double(4), double(2), double(2))
  expect_equal(r[7:11], r3[7:11], tolerance = 1e-14)
})

test_that("wlasso0 agrees with glmnet on real data", {
  skip_if_not_installed("glmnet")
  check <- function(X, y, w) {
    n <- nrow(X); p <- ncol(X)
    xbar <- colSums(X * w) / sum(w); ybar <- sum(y * w) / sum(w)
    lam0 <- max(abs(crossprod(sweep(X, 2, xbar), w * (y - ybar))))
    for (frac in c(0.5, 0.1, 0.01, 1e-3)) {
      lambda <- frac * lam0
      r <- si_call("wlasso0", n, p, y, X, w, lambda, 0, double(p), double(p * p),
                   double(p), double(p))
      # glmnet minimises (1/(2 sum w)) sum w r^2 + lambda_g |b|_1: the same
      # problem divided by sum w.
      f <- glmnet::glmnet(X, y, weights = w, lambda = lambda / sum(w), standardize = FALSE,
                          intercept = TRUE, thresh = 1e-20, maxit = 1e7)
      b <- as.numeric(stats::coef(f))
      expect_equal(r[[11]], b[-1], tolerance = 1e-7, info = frac)
      expect_identical(r[[11]] == 0, b[-1] == 0)
      expect_equal(r[[7]] - sum(r[[8]] * r[[11]]), b[1], tolerance = 1e-7)
    }
  }
  set.seed(15)
  X <- as.matrix(mtcars[, c("cyl", "disp", "hp", "drat", "wt", "qsec")])
  check(X, mtcars$mpg, runif(nrow(X), 0.5, 2))
  X <- as.matrix(datasets::swiss[, -1])
  check(X, datasets::swiss$Fertility, rep(1, nrow(X)))
})

test_that("a level below 0 ends the walk and gives NaN", {
  skip_on_os("windows")
  r <- within_time(lasso_at(G3, c3, -1))
  expect_true(all(is.nan(r$beta)))
  expect_equal(r$c, c(2 / 5, 2 / 5, 2 / 5), tolerance = 1e-14)
  r <- within_time(lasso_at(matrix(1), 0, -0.5))
  expect_true(is.nan(r$beta))
  X <- matrix(c(1, 2, 3, 4, 0, 1, 1, 3), 4, 2)
  r <- within_time(si_call("wlasso0", 4L, 2L, c(1, 3, 2, 5), X, rep(1, 4), -2, 0,
                           double(2), double(4), double(2), double(2), NAOK = TRUE))
  expect_true(all(is.nan(r[[11]])))
})

test_that("a walk whose steps no longer lower the level ends with NaN", {
  skip_on_os("windows")
  # G is not symmetric, and the part of it that the factor reads is
  # indefinite: at the starting level 1 variables 1 and 3 keep entering and
  # leaving with steps of 0, a cycle of four events that repeats forever.
  G <- matrix(c(1.5, 0.2, -0.5, -1.5, -0.4, 0.6, 0.8, 0.3,
                -0.8, -0.6, 2.7, -1.3, -0.3, 1.6, -0.4, 0.4), 4, 4)
  c0 <- c(-1, -1, 1, 1)
  # Walked step by step, the level stays where it is.
  s <- path_start(G, c0)
  s <- path_step(s)
  level <- s$lam
  events <- integer(0)
  for (k in 1:60) {
    s <- path_step(s)
    events <- c(events, s$event)
  }
  expect_identical(s$lam, level)
  expect_identical(tail(events, 12), rep(tail(events, 4), 3))
  expect_setequal(tail(events, 4), c(-3L, 3L, -1L, 1L))
  for (lambda in c(0, 0.25, level / 2)) {
    r <- within_time(lasso_at(G, c0, lambda))
    expect_true(all(is.nan(r$beta)))
  }
})

test_that("many breakpoints at one floating-point level are not a stall", {
  # Near ties at 2^41: 22 breakpoints in a row share one floating-point
  # level, each with its own active set and signs, before the path goes on.
  # G is symmetric and positive definite.
  hex <- function(x) as.numeric(x)
  G <- matrix(hex(c(
    "0x1.5280ab6a06efdp+9", "-0x1.47b981331e0bap+13", "-0x1.ad2eac6c57efep+12",
    "0x1.fedc6c6e0790bp+7", "0x1.2661fecc1f429p+9", "-0x1.42698ce1d5ffbp+14",
    "-0x1.47b981331e0bap+13", "0x1.9b92b5154d6c7p+20", "0x1.c36f16eabc69ep+17",
    "0x1.1babe9d677814p+10", "0x1.0c66e66562459p+19", "0x1.3da2dd4526245p+20",
    "-0x1.ad2eac6c57efep+12", "0x1.c36f16eabc69ep+17", "0x1.a3b4d9e918fc4p+19",
    "-0x1.c7b6997630dcap+10", "-0x1.04adf9b0b4f04p+18", "0x1.47e4eb31de9cp+18",
    "0x1.fedc6c6e0790bp+7", "0x1.1babe9d677814p+10", "-0x1.c7b6997630dcap+10",
    "0x1.7dffe3b8dda41p+7", "0x1.9a2ebc0d28974p+10", "-0x1.b5956c1356dc6p+11",
    "0x1.2661fecc1f429p+9", "0x1.0c66e66562459p+19", "-0x1.04adf9b0b4f04p+18",
    "0x1.9a2ebc0d28974p+10", "0x1.613f37c3c0c33p+18", "0x1.127ffdc675367p+18",
    "-0x1.42698ce1d5ffbp+14", "0x1.3da2dd4526245p+20", "0x1.47e4eb31de9cp+18",
    "-0x1.b5956c1356dc6p+11", "0x1.127ffdc675367p+18", "0x1.428166268a427p+20")), 6, 6)
  c0 <- hex(c("0x1.ffffffffffffbp+40", "0x1.fffffffffffffp+40", "0x1.ffffffffffffep+40",
              "-0x1.ffffffffffffcp+40", "0x1.ffffffffffffcp+40", "0x1p+41"))
  expect_true(isSymmetric(G))
  expect_gt(min(eigen(G, symmetric = TRUE)$values), 0)
  s <- path_start(G, c0)
  flat <- 0L; longest <- 0L; patterns <- character(0); breaks <- list()
  repeat {
    before <- s$lam
    s <- path_step(s)
    if (s$event == 0) break
    breaks[[length(breaks) + 1]] <- s
    a <- s$act[seq_len(s$nact)]
    key <- paste(sort(a * 2L + (s$c[a + 1] > 0)), collapse = " ")
    if (s$lam >= before) {
      flat <- flat + 1L
      expect_false(key %in% patterns)
      patterns <- c(patterns, key)
    } else {
      flat <- 0L; patterns <- key
    }
    longest <- max(longest, flat)
    expect_lt(kkt_violation(G, c0, s$beta, s$lam), 1e-14)
  }
  expect_gt(longest, 2 * 6)
  for (lambda in c(2.1e12, 2.06e12, 1e12, 0)) {
    r <- within_time(lasso_at(G, c0, lambda))
    expect_false(anyNA(r$beta))
    expect_lt(kkt_violation(G, c0, r$beta, lambda), 1e-14)
  }
  last <- breaks[[length(breaks)]]
  expect_identical(lasso_at(G, c0, last$lam)$beta, last$beta)
})
