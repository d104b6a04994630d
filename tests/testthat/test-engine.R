# The compiled engines behind engine_step() and engine_link(): the exact one
# against the reference on the library's half-steps, the fast one against
# kernel sums written out in R, and both against each other.

# At most two threads here, whatever the machine (restored at the end).
old_engine_options <- options(sparseindex.threads = 2L)

ns <- asNamespace("sparseindex")
engine_step <- ns$engine_step
engine_step_reference <- ns$engine_step_reference
engine_link <- ns$engine_link
engine_link_reference <- ns$engine_link_reference

# A small single-index data set: index u = X beta, smooth response.
engine_data <- function(n, p = 3, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p)
  u <- drop(X %*% (seq_len(p) / sqrt(sum(seq_len(p)^2))))
  list(X = X, u = u, y = sin(1.5 * u) + rnorm(n, sd = 0.2))
}

# Every sum sum_i q_i K(u_i, t) (u_i - t)^k written out with an n x m
# matrix, and the sums of the absolute terms.
brute_sums <- function(u, q, kmax, t, h, leave_out) {
  D <- outer(u, t, "-")
  K <- exp(-0.5 / (h * h) * D^2)
  if (leave_out) diag(K) <- 0
  S <- A <- NULL
  for (s in seq_along(kmax)) for (k in 0:kmax[s]) {
    terms <- q[, s] * K * D^k
    S <- rbind(S, colSums(terms))
    A <- rbind(A, colSums(abs(terms)))
  }
  list(S = S, A = A, D = D)
}

fast_sums <- function(u, q, kmax, t, h, leave_out = FALSE, direct = NULL,
                      threads = 1L)
  .Call("si_fast_sums", as.double(u), q, as.integer(kmax), as.double(t), h,
        leave_out, threads, direct, PACKAGE = "sparseindex")

test_that("the exact engine reproduces the reference step", {
  d <- engine_data(45)
  w_rand <- runif(45)
  w_rand[c(3, 17, 30)] <- 0
  cases <- expand.grid(level = c(NA, 0, 0.02, -1), selfweight = 0:1,
                       weights = c("unit", "random"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    level <- if (is.na(cs$level)) NULL else cs$level
    w <- if (cs$weights == "unit") rep(1, 45) else w_rand
    ref <- engine_step_reference(d$u, d$y, d$X, w, 0.4, level, cs$selfweight)
    got <- engine_step(d$u, d$y, d$X, w, 0.4, level, cs$selfweight)
    info <- paste(names(cs), cs, collapse = ", ")
    for (nm in c("a", "b", "rss", "sumb", "G", "c"))
      expect_equal(got[[nm]], ref[[nm]], tolerance = 1e-12,
                   info = paste(nm, "|", info))
  }
  # More predictors: the transforms run over more than one group of eight
  # columns; a level that zeroes most slopes leaves few fits in them.
  d7 <- engine_data(37, p = 7, seed = 6)
  for (level in list(NULL, 0.1)) {
    ref <- engine_step_reference(d7$u, d7$y, d7$X, w_rand[1:37], 0.4, level)
    got <- engine_step(d7$u, d7$y, d7$X, w_rand[1:37], 0.4, level)
    zero <- mean(got$b == 0)
    expect_true(is.null(level) || (zero > 0.2 && zero < 0.8))
    for (nm in c("a", "b", "rss", "sumb", "G", "c"))
      expect_equal(got[[nm]], ref[[nm]], tolerance = 1e-12, info = nm)
  }
  # Without the normal equations, only the lines; X is not needed.
  lines <- engine_step(d$u, d$y, NULL, rep(1, 45), 0.4, normal = FALSE)
  expect_named(lines, c("a", "b", "rss", "sumb"))
  expect_equal(lines$a, engine_step(d$u, d$y, d$X, rep(1, 45), 0.4)$a)
})

test_that("the normal equations are those of the weighted local criterion", {
  # G and c summed pair by pair in R, straight from the definitions.
  d <- engine_data(30, p = 2, seed = 4)
  w <- runif(30) + 0.2
  h <- 0.5
  st <- engine_step(d$u, d$y, d$X, w, h)
  K <- exp(-0.5 / h^2 * outer(d$u, d$u, "-")^2)
  W <- K * w
  W <- sweep(W, 2, colSums(W), "/")
  G <- matrix(0, 2, 2); cc <- c(0, 0)
  for (j in 1:30) for (i in 1:30) {
    dx <- d$X[i, ] - d$X[j, ]
    G <- G + w[j] * W[i, j] * st$b[j]^2 * tcrossprod(dx)
    cc <- cc + w[j] * W[i, j] * st$b[j] * (d$y[i] - st$a[j]) * dx
  }
  expect_equal(st$G, G, tolerance = 1e-12)
  expect_equal(st$c, cc, tolerance = 1e-12)
  for (engine in c("exact", "fast")) {
    # Integer weights act as duplicated rows in the criterion and the lines.
    w2 <- rep(c(1, 2, 3), 10)
    dup <- rep(1:30, w2)
    a <- engine_step(d$u, d$y, d$X, w2, h, engine = engine)
    b <- engine_step(d$u[dup], d$y[dup], d$X[dup, ], rep(1, length(dup)), h,
                     engine = engine)
    expect_equal(a$G, b$G, tolerance = 1e-10)
    expect_equal(a$c, b$c, tolerance = 1e-10)
    expect_equal(a$rss, b$rss, tolerance = 1e-10)
    expect_equal(a$a, b$a[match(1:30, dup)], tolerance = 1e-10)
  }
})

test_that("every fast kernel sum is within 1e-10 of the exact one relative to its absolute terms", {
  set.seed(7)
  n <- 60
  spread <- rnorm(n)
  datasets <- list(
    random = spread,
    ties = round(spread, 1),
    clusters = c(rnorm(25, -3, 1e-3), rnorm(25, 3, 0.05), runif(10, -1, 1)),
    equal = rep(2.5, 12),
    one = 0.3,
    two = c(-1, 1)
  )
  bands <- c(small = 1e-3, usual = 0.3, large = 1e3)
  for (nm in names(datasets)) for (hb in names(bands)) for (direct in list(NULL, 0L)) {
    u <- datasets[[nm]]
    m <- length(u)
    h <- bands[[hb]] * max(sd(u), 0.5, na.rm = TRUE)
    w <- runif(m)
    w[seq_len(m) %% 7 == 3] <- 0
    q <- cbind(w, w * rnorm(m), w * rnorm(m)^2)
    kmax <- c(2L, 1L, 0L)
    t <- c(u, range(u) + c(-1, 1) * h, mean(u))
    for (loo in c(FALSE, TRUE)) {
      tt <- if (loo) u else t
      got <- fast_sums(u, q, kmax, tt, h, loo, direct)
      ex <- brute_sums(u, q, kmax, tt, h, loo)
      # Terms beyond the cut-off (7.07 sqrt(2) h) are each below e^-50 of
      # their |q_i| |u_i - t|^k.
      far <- exp(-50) * sum(abs(q)) * max(abs(ex$D), 1)^2
      err <- abs(got - ex$S)
      ok <- err <= 1e-10 * ex$A + far
      expect_true(all(ok), info = sprintf("%s, h %s, direct %s, leave-out %s: worst %.2e",
                                          nm, hb, format(direct), loo,
                                          max(err / pmax(ex$A, 1e-300))))
    }
  }
})

test_that("the translated expansions keep every sum within 1e-10 where they are stressed", {
  # Indices of a few hundred points, the clusters' boxes holding enough
  # targets for a translated polynomial under the default thresholds; each
  # fixture also runs with every box translated and with every target summed
  # point by point.  The sums are checked against brute_sums() with the
  # bound of the test above.
  set.seed(21)
  base <- rnorm(400)
  fixtures <- list(
    # Tight clusters (one box each, spread far below h) and a loose one.
    clustered = list(u = c(rnorm(150, -2, 1e-4), rnorm(150, 0.5, 0.01),
                           rnorm(100, 3, 0.3)), h = 0.05),
    # Isolated points 5, 7 and 20 h beyond the last and one far off: their
    # sums rest on far boxes alone.
    outliers = list(u = c(base, max(base) + c(1, 1.4, 4), 40), h = 0.2),
    tiny_h = list(u = base, h = 1e-4),
    huge_h = list(u = base, h = 1e3),
    # Boxes of one source each (box width 0.014 < spacing 0.0167).
    one_per_box = list(u = seq(0, 5, length.out = 301), h = 0.04)
  )
  modes <- list(default = NULL, translated = c(0L, 1L), points = c(0L, 1000000L))
  kmax <- c(2L, 1L, 0L, 2L)
  for (nm in names(fixtures)) {
    u <- fixtures[[nm]]$u
    h <- fixtures[[nm]]$h
    n <- length(u)
    w <- runif(n)
    w[seq_len(n) %% 11 == 5] <- 0
    q <- cbind(w, w * rnorm(n), w * rnorm(n)^2, w * sin(7 * u))
    t <- c(u, range(u) + c(-3, 3) * h, mean(u), quantile(u, c(0.1, 0.5)))
    for (loo in c(FALSE, TRUE)) {
      tt <- if (loo) u else t
      ex <- brute_sums(u, q, kmax, tt, h, loo)
      far <- exp(-50) * sum(abs(q)) * max(abs(ex$D), 1)^2
      for (md in names(modes)) {
        got <- fast_sums(u, q, kmax, tt, h, loo, modes[[md]])
        err <- abs(got - ex$S)
        expect_true(all(err <= 1e-10 * ex$A + far),
                    info = sprintf("%s, %s, leave-out %s: worst %.2e", nm, md, loo,
                                   max(err / pmax(ex$A, 1e-300))))
      }
    }
  }
})

test_that("the fast step and link agree with the exact ones where the index is awkward", {
  # The local lines sum about their local means; an outlier's mean lies far
  # from it, which the fast engine sums point by point.  Largest difference
  # relative to the largest value, over every output.  Left out of its own
  # fit, an outlier 6 h from the rest rests on weights of e^-18: its
  # v = w b^2 / S0 is some 1e9 times the others', and G and c are then
  # differences of terms about 1e4 times their size (tol_gc).
  set.seed(23)
  base <- rnorm(400)
  cases <- list(
    outliers = list(u = c(base, max(base) + c(0.8, 1.1), min(base) - 1.2), h = 0.2,
                    tol_gc = 1e-8),
    clustered = list(u = c(rnorm(150, -1, 0.02), rnorm(150, 1, 0.05), runif(103, -3, 3)),
                     h = 0.08, tol_gc = 1e-9),
    wide = list(u = base[1:403 %% 400 + 1], h = 50, tol_gc = 1e-9)
  )
  rel <- function(a, b) {
    ok <- is.finite(a) & is.finite(b)
    expect_identical(is.finite(a), is.finite(b))
    max(abs(a[ok] - b[ok])) / max(abs(b[ok]), 1e-300)
  }
  for (nm in names(cases)) for (direct in list(NULL, c(0L, 1L))) {
    cs <- cases[[nm]]
    n <- length(cs$u)
    X <- cbind(cs$u + rnorm(n, sd = 0.1), rnorm(n), rnorm(n))
    y <- sin(2 * cs$u) + rnorm(n, sd = 0.1)
    w <- runif(n) + 0.05
    old <- options(sparseindex.fast_direct = direct)
    for (sw in 0:1) {
      ex <- engine_step(cs$u, y, X, w, cs$h, selfweight = sw)
      fa <- engine_step(cs$u, y, X, w, cs$h, selfweight = sw, engine = "fast")
      for (k in c("a", "b", "rss", "G", "c"))
        expect_lt(rel(fa[[k]], ex[[k]]), if (k %in% c("G", "c")) cs$tol_gc else 1e-10,
                  label = sprintf("%s, direct %s, selfweight %d: %s", nm,
                                  format(direct), sw, k))
    }
    tt <- c(cs$u[1:50], seq(min(cs$u), max(cs$u), length.out = 97))
    ex <- engine_link(cs$u, y, w, cs$h, tt)
    fa <- engine_link(cs$u, y, w, cs$h, tt, engine = "fast")
    expect_lt(rel(fa$level, ex$level), 1e-9, label = paste(nm, "link level"))
    expect_lt(rel(fa$slope, ex$slope), 1e-8, label = paste(nm, "link slope"))
    options(old)
  }
})

test_that("the raw fast sums refuse what they cannot sum", {
  u <- c(0, 0.2, 0.5)
  q <- cbind(c(1, 1, 1))
  # Leaving out needs each target to be its source; powers go up to 2; q
  # must have a row per source.
  expect_error(fast_sums(u, q, 0L, c(u, 1), 0.3, leave_out = TRUE), "targets")
  expect_error(fast_sums(u, q, 3L, u, 0.3), "powers")
  expect_error(fast_sums(u, cbind(c(1, 1)), 0L, u, 0.3), "matrix")
  expect_equal(drop(fast_sums(u, q, 0L, u, 0.3, leave_out = TRUE)),
               colSums(exp(-0.5 / 0.09 * outer(u, u, "-")^2)) - 1, tolerance = 1e-13)
})

test_that("the fast step agrees with the exact one", {
  d <- engine_data(150, p = 4, seed = 3)
  w <- runif(150)
  w[1:10] <- 0
  for (direct in list(NULL, 0L)) {
    withr_direct <- options(sparseindex.fast_direct = direct)
    for (level in list(NULL, 0.01)) for (sw in 0:1) {
      ex <- engine_step(d$u, d$y, d$X, w, 0.35, level, sw)
      fa <- engine_step(d$u, d$y, d$X, w, 0.35, level, sw, engine = "fast")
      info <- sprintf("direct %s, level %s, selfweight %d", format(direct),
                      format(level), sw)
      for (nm in c("a", "b", "rss", "sumb", "G", "c"))
        expect_equal(fa[[nm]], ex[[nm]], tolerance = 1e-9, info = paste(nm, info))
    }
    options(withr_direct)
  }
})

test_that("the fast step's normal equations are the same in batches of columns", {
  # At large n the transforms of the normal equations run a few columns at
  # a time, to bound the memory of a step; the third element of the option
  # sets the batch at small n.  The local lines and c must not change at
  # all, G only by the rounding of H + H' against dsyr2k, and batches must
  # keep the results identical on any number of threads.
  d <- engine_data(400, p = 7, seed = 8)
  w <- runif(400) + 0.1
  step <- function(direct, k = 1L)
    .Call("si_fast_step", d$u, d$y, d$X, w, 0.3, 0.01, 1L, TRUE, k, direct,
          PACKAGE = "sparseindex")
  one <- step(NULL)
  for (b in c(1L, 2L, 3L, 7L)) {
    got <- step(c(NA, NA, b))
    for (k in c("a", "b", "rss", "sumb", "c"))
      expect_identical(got[[k]], one[[k]], info = paste("batch", b, k))
    expect_equal(got$G, one$G, tolerance = 1e-13, info = paste("batch", b))
    expect_true(isSymmetric(got$G, tol = 0))
    # (Not under valgrind: threads started here would be reported as lost.)
    if (isTRUE(.Call("si_has_openmp", PACKAGE = "sparseindex")) && !under_valgrind())
      expect_identical(step(c(NA, NA, b), 3L), got, info = paste("batch", b, "threads"))
  }
})

test_that("the fast step agrees with the exact one on awkward indices", {
  set.seed(11)
  n <- 80
  X <- matrix(rnorm(n * 3), n, 3)
  y <- rnorm(n)
  w <- runif(n)
  w[c(2, 40)] <- 0
  cases <- list(
    ties = list(u = round(rnorm(n), 1), h = 0.3),
    # -0 and +0 are one value to the sort of the fast engine (a radix sort
    # on the bits, which must order them as equal, by position).
    signed_zero = list(u = c(rep(c(-0, 0, 1e-300, -1e-300), 10), round(rnorm(40), 1)),
                       h = 0.3),
    clusters = list(u = c(rnorm(40, -3, 0.05), rnorm(40, 3, 0.05)), h = 0.05),
    wide = list(u = rnorm(n), h = 100)
  )
  old <- options(sparseindex.fast_direct = 0L)
  on.exit(options(old))
  for (nm in names(cases)) for (sw in 0:1) {
    cs <- cases[[nm]]
    ex <- engine_step(cs$u, y, X, w, cs$h, selfweight = sw)
    fa <- engine_step(cs$u, y, X, w, cs$h, selfweight = sw, engine = "fast")
    for (k in c("a", "b", "rss", "G", "c"))
      expect_equal(fa[[k]], ex[[k]], tolerance = 1e-8,
                   info = sprintf("%s, selfweight %d: %s", nm, sw, k))
  }
})

test_that("the link of both engines is the library's local linear smoother", {
  d <- engine_data(50, seed = 5)
  w <- runif(50) + 0.1
  t <- c(seq(-4, 4, length.out = 41), d$u[1:5], range(d$u))
  for (extrapolate in c(TRUE, FALSE)) {
    ref <- engine_link_reference(d$u, d$y, w, 0.4, t, extrapolate)
    for (engine in c("exact", "fast")) {
      got <- engine_link(d$u, d$y, w, 0.4, t, extrapolate, engine = engine)
      tol <- if (engine == "exact") 1e-12 else 1e-9
      expect_equal(got$level, ref$level, tolerance = tol, info = engine)
      expect_equal(got$slope, ref$slope, tolerance = tol, info = engine)
    }
  }
  # A point that is not a number gets no line, and spoils no other.
  for (engine in c("exact", "fast")) {
    got <- engine_link(d$u, d$y, w, 0.4, c(NaN, 0, NA), engine = engine)
    ref <- engine_link_reference(d$u, d$y, w, 0.4, 0)
    expect_true(all(is.na(got$level[c(1, 3)])))
    expect_equal(got$level[2], ref$level, tolerance = 1e-9)
  }
  # Beyond the range the end lines continue the curve.
  got <- engine_link(d$u, d$y, w, 0.4, max(d$u) + 1:2)
  expect_equal(diff(got$level), got$slope[1], tolerance = 1e-12)
})

test_that("degenerate fits: one or two observations, no spread", {
  for (engine in c("exact", "fast")) {
    one <- engine_step(0.5, 2, matrix(1, 1, 2), 1, 0.3, engine = engine)
    expect_equal(one$a, 2)
    expect_true(is.nan(one$b))
    expect_equal(one$G, matrix(0, 2, 2))
    expect_equal(one$c, c(0, 0))
    loo <- engine_step(0.5, 2, matrix(1, 1, 2), 1, 0.3, selfweight = 0,
                       normal = FALSE, engine = engine)
    expect_true(is.nan(loo$a))
    # Two observations: each leave-one-out fit is the other's response.
    two <- engine_step(c(0, 0.1), c(1, 3), NULL, c(1, 1), 0.5, selfweight = 0,
                       normal = FALSE, engine = engine)
    expect_equal(two$a, c(3, 1))
    # A negative lasso level gives flat lines at zero, as the library's.
    neg <- engine_step(c(0, 0.1, 0.3), c(1, 3, 2), NULL, c(1, 1, 1), 0.5,
                       level = -1, normal = FALSE, engine = engine)
    expect_equal(c(neg$a, neg$b), rep(0, 6))
  }
  ref <- engine_step_reference(c(0, 0.1), c(1, 3), matrix(c(0, 1), 2), c(1, 1),
                               0.5, selfweight = 0)
  got <- engine_step(c(0, 0.1), c(1, 3), matrix(c(0, 1), 2), c(1, 1), 0.5,
                     selfweight = 0)
  expect_equal(got, ref, tolerance = 1e-12)
})

test_that("results do not depend on the number of threads", {
  skip_if_not(isTRUE(.Call("si_has_openmp", PACKAGE = "sparseindex")),
              "built without OpenMP")
  d <- engine_data(80, p = 3, seed = 9)
  w <- runif(80)
  run <- function(k) {
    old <- options(sparseindex.threads = k, sparseindex.fast_direct = 0L)
    on.exit(options(old))
    list(engine_step(d$u, d$y, d$X, w, 0.3),
         engine_step(d$u, d$y, d$X, w, 0.3, selfweight = 0, engine = "fast"),
         engine_link(d$u, d$y, w, 0.3, seq(-3, 3, 0.1), engine = "fast"))
  }
  expect_identical(run(1L), run(2L))
  # With the default thresholds, boxes large enough for translated
  # polynomials, and both kinds of target side by side.
  set.seed(12)
  u <- c(rnorm(1500), 6)
  X <- matrix(rnorm(1501 * 3), 1501, 3)
  y <- sin(u) + rnorm(1501, sd = 0.1)
  big <- function(k) {
    old <- options(sparseindex.threads = k)
    on.exit(options(old))
    list(engine_step(u, y, X, rep(1, 1501), 0.1, selfweight = 0, engine = "fast"),
         engine_link(u, y, rep(1, 1501), 0.1, seq(-4, 7, length.out = 301), engine = "fast"))
  }
  expect_identical(big(1L), big(2L))
})

test_that("exact steps give the same numbers on any number of threads", {
  # engine_threads() runs one thread below n = 1000, so the threads are set
  # here at the entry itself; n = 150 leaves a partial tile of the kernel.
  skip_if_not(isTRUE(.Call("si_has_openmp", PACKAGE = "sparseindex")),
              "built without OpenMP")
  skip_under_valgrind()
  d <- engine_data(150, p = 3, seed = 11)
  w <- runif(150)
  w[c(5, 70)] <- 0
  step <- function(threads, level, self, normal, ws = NULL)
    .Call("si_exact_step", d$u, d$y, d$X, w, 0.3, level, as.integer(self),
          normal, threads, ws, PACKAGE = "sparseindex")
  for (cs in list(list(NULL, 1, TRUE), list(0.01, 1, TRUE), list(NULL, 0, FALSE))) {
    one <- step(1L, cs[[1]], cs[[2]], cs[[3]])
    expect_identical(step(2L, cs[[1]], cs[[2]], cs[[3]]), one)
    expect_identical(step(2L, cs[[1]], cs[[2]], cs[[3]], ns$engine_workspace(list(engine = "exact"))), one)
  }
  t <- seq(-3, 3, 0.05)
  link <- function(threads)
    .Call("si_exact_link", d$u, d$y, w, 0.3, t, TRUE, threads, NULL,
          PACKAGE = "sparseindex")
  expect_identical(link(2L), link(1L))
})

test_that("a workspace keeps the exact engine's numbers through reuse, growth and release", {
  ws <- ns$engine_workspace(list(engine = "exact"))
  expect_null(ns$engine_workspace(list(engine = "fast")))
  info <- function() ns$engine_workspace_info(ws)
  expect_equal(info()[["bytes"]], 0)
  d <- engine_data(60, p = 3, seed = 2)
  w <- runif(60)
  # The kernel kept from a call at the same index serves the next one, whose
  # diagonal differs (leave-one-out after the full fit and back): each is
  # checked against the reference, which forms its own weights.
  for (sw in c(1L, 0L, 1L)) {
    got <- engine_step(d$u, d$y, d$X, w, 0.4, selfweight = sw, workspace = ws)
    expect_equal(got, engine_step_reference(d$u, d$y, d$X, w, 0.4, selfweight = sw),
                 tolerance = 1e-12, info = paste("selfweight", sw))
    expect_identical(got, engine_step(d$u, d$y, d$X, w, 0.4, selfweight = sw))
  }
  expect_equal(info()[["kernel_n"]], 60)
  held <- info()[["bytes"]]
  expect_gte(held, 8 * 60^2)
  # Another bandwidth, and a link call in between, must not reuse the kernel.
  t <- seq(-2, 2, 0.1)
  expect_identical(engine_link(d$u, d$y, w, 0.4, t, workspace = ws),
                   engine_link(d$u, d$y, w, 0.4, t))
  expect_identical(engine_step(d$u, d$y, d$X, w, 0.5, workspace = ws),
                   engine_step(d$u, d$y, d$X, w, 0.5))
  # A workspace of another size: a larger problem grows it, a smaller one
  # uses it as it is.
  big <- engine_data(90, p = 3, seed = 3)
  expect_identical(engine_step(big$u, big$y, big$X, rep(1, 90), 0.4, workspace = ws),
                   engine_step(big$u, big$y, big$X, rep(1, 90), 0.4))
  expect_gt(info()[["bytes"]], held)
  held <- info()[["bytes"]]
  small <- engine_data(20, p = 2, seed = 4)
  expect_identical(engine_step(small$u, small$y, small$X, rep(1, 20), 0.4,
                               selfweight = 0, workspace = ws),
                   engine_step(small$u, small$y, small$X, rep(1, 20), 0.4,
                               selfweight = 0))
  expect_equal(info()[["bytes"]], held)
  # The fast engine ignores it.
  expect_identical(engine_step(d$u, d$y, d$X, w, 0.4, engine = "fast", workspace = ws),
                   engine_step(d$u, d$y, d$X, w, 0.4, engine = "fast"))
  # Released, or read back from a saved object: inert, calls allocate as
  # without one.
  copy <- unserialize(serialize(ws, NULL))
  ns$engine_workspace_free(ws)
  ns$engine_workspace_free(ws)
  for (inert in list(ws, copy)) {
    expect_true(is.na(ns$engine_workspace_info(inert)[["bytes"]]))
    expect_identical(engine_step(d$u, d$y, d$X, w, 0.4, workspace = inert),
                     engine_step(d$u, d$y, d$X, w, 0.4))
  }
  expect_error(engine_step(d$u, d$y, d$X, w, 0.4, workspace = list()),
               class = "sparseindex_error")
})

test_that("the exact engine refuses a kernel beyond the memory limit", {
  d <- engine_data(40)
  old <- options(sparseindex.exact_max_bytes = 1e4)
  on.exit(options(old))
  err <- tryCatch(engine_step(d$u, d$y, d$X, rep(1, 40), 0.4),
                  error = function(e) e)
  expect_s3_class(err, "sparseindex_error")
  expect_match(conditionMessage(err), "GB")
  expect_match(conditionMessage(err), "engine = \"fast\"", fixed = TRUE)
  # The fast engine has no such limit.
  expect_silent(engine_step(d$u, d$y, d$X, rep(1, 40), 0.4, engine = "fast"))
  options(sparseindex.exact_max_bytes = -1)
  expect_error(engine_step(d$u, d$y, d$X, rep(1, 40), 0.4),
               class = "sparseindex_error")
  options(sparseindex.exact_max_bytes = NULL)
  expect_gt(ns$exact_max_bytes(), 0)
  expect_lte(ns$exact_max_bytes(), 4 * 1024^3)
})

test_that("the automatic choice of engine", {
  expect_equal(ns$engine_choice("auto", 500, 10), "exact")
  expect_equal(ns$engine_choice("auto", 5e4, 10), "fast")
  expect_equal(ns$engine_choice("exact", 4000, 10), "exact")
  # Asked for where its kernel exceeds the memory limit: an error at once.
  expect_error(ns$engine_choice("exact", 5e4, 10), "engine = \"fast\"",
               fixed = TRUE, class = "sparseindex_error")
  expect_equal(ns$engine_choice("f", 10, 1), "fast")
  old <- options(sparseindex.exact_max_bytes = 1e4)
  on.exit(options(old))
  expect_equal(ns$engine_choice("auto", 500, 10), "fast")
  expect_error(ns$engine_choice("quick", 10, 1), class = "sparseindex_error")
})

test_that("the thread count follows the option, the environment and the limit", {
  old <- options(sparseindex.threads = NULL)
  on.exit(options(old))
  env <- Sys.getenv(c("SPARSEINDEX_THREADS", "OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_",
                      "LD_PRELOAD"), unset = NA)
  on.exit(for (v in names(env))
    if (is.na(env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(env[v])),
    add = TRUE)
  Sys.unsetenv(c("SPARSEINDEX_THREADS", "OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_",
                 "LD_PRELOAD"))
  cores <- ns$available_cores()
  expect_equal(ns$si_threads(), max(1L, cores %/% 2L))
  Sys.setenv(SPARSEINDEX_THREADS = "3")
  expect_equal(ns$si_threads(), 3L)
  options(sparseindex.threads = 5)
  expect_equal(ns$si_threads(), 5L)
  Sys.setenv(OMP_THREAD_LIMIT = "4")
  expect_equal(ns$si_threads(), 4L)
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_equal(ns$si_threads(), 2L)
  options(sparseindex.threads = 0)
  expect_error(ns$si_threads(), class = "sparseindex_error")
  options(sparseindex.threads = NULL)
  Sys.setenv(SPARSEINDEX_THREADS = "many")
  expect_error(ns$si_threads(), "SPARSEINDEX_THREADS", class = "sparseindex_error")
  Sys.setenv(SPARSEINDEX_THREADS = "3",
             LD_PRELOAD = "/usr/libexec/valgrind/vgpreload_memcheck-amd64-linux.so")
  expect_equal(ns$si_threads(), 1L)
})

options(old_engine_options)
