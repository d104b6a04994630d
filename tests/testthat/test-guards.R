# Guards that stop before any work: the exact engine's memory limit, and
# extreme but finite input that base R would report in its own words.

test_that("the exact engine's memory limit stops a fit before any work", {
  # Guards against the limit being checked only at the first engine call on
  # all rows: a large fit tuned on a subsample (where the kernel fits) for
  # half a minute first, and only then stopped.
  set.seed(1)
  n <- 2000
  x <- matrix(rnorm(n * 3), n)
  y <- drop(sin(x %*% c(1, 1, 0))) + 0.1 * rnorm(n)
  old <- options(sparseindex.exact_max_bytes = 1e7)  # 500 rows fit, 2000 do not
  on.exit(options(old), add = TRUE)
  ns <- asNamespace("sparseindex")
  suppressMessages(trace("engine_step", quote(stop("the engine was called")),
                         where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("engine_step", where = ns)), add = TRUE)
  for (call in list(quote(sindex(x, y, engine = "exact", tune_rows = 500)),
                    quote(sindex(x, y, engine = "exact", h = 0.5, penalty = 0.2)),
                    quote(cv.sindex(x, y, engine = "exact"))))
    expect_error(eval(call), "exact engine needs", class = "sparseindex_error",
                 info = deparse(call))
})

test_that("extreme but finite input gets a clear error or a sound answer", {
  # Guards against base R's words for input that is finite but at the edge
  # of the doubles: "`lambda` must be ..." from opg() when sd(y) overflowed,
  # eigen()'s "infinite or missing values", "missing value where TRUE/FALSE
  # needed", "NA/NaN/Inf in foreign function call" and the contrasts error
  # of a one-level factor.
  set.seed(1)
  n <- 40
  X <- matrix(rnorm(n * 4), n)
  y <- sin(X[, 1] - X[, 2]) + 0.2 * rnorm(n)
  big_y <- replace(y, 3, 1e308)
  big_w <- replace(rep(1, n), 2, 1e308)
  big_x <- X
  big_x[1, 1] <- 1e308
  d <- data.frame(y = y, a = X[, 1], f = factor(rep("u", n)), s = "k")
  cases <- list(
    list(quote(sindex(X, y, weights = big_w)), "`weights` sum to 1e\\+308.*rescale"),
    list(quote(sindex(X, big_y, weights = rep(2, n))), "spread of `y`.*rescale `y`"),
    list(quote(wlasso(big_x, y, lambda = 0.1)), "columns of `x` differ in size"),
    list(quote(opg(big_x, y)), "columns of `x` differ in size"),
    list(quote(lasso_path(matrix(4.9e-324), 1)), "`G` .*below the smallest normal.*rescale"),
    list(quote(lasso_solve(matrix(1), 4.9e-324, 0)), "`c` .*below the smallest normal"),
    list(quote(lasso_path(matrix(1e-300), 1e300)), "exceed the largest double"),
    list(quote(wlasso(X, y)), "`lambda` is missing"),
    list(quote(sindex(y ~ a + f, data = d)), "factor `f` takes the single value \"u\""),
    list(quote(cv.sindex(y ~ a + s, data = d)), "character variable `s`.*remove it"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], class = "sparseindex_error",
                 info = deparse(cs[[1]]))
})

test_that("data of extreme size give the answers of data of ordinary size", {
  # The lasso and OPG are equivariant in the units of x, y and the weights:
  # x * a, y * b and weights * c give the slopes times b / a at the level
  # lambda * a * b * c.  Powers of two make the relation exact; before,
  # x * 2^600 overflowed in the cross-products (a base R error).
  set.seed(2)
  n <- 30
  x <- matrix(rnorm(n * 3), n)
  y <- drop(x %*% c(2, -1, 0)) + rnorm(n)
  w <- runif(n)
  lam <- c(5, 1, 0.1)
  ref <- wlasso(x, y, weights = w, lambda = lam)
  for (s in list(c(600, 0, 0), c(-600, 0, 0), c(0, 900, 0), c(0, -900, 0),
                 c(0, 0, 700), c(300, -500, -400))) {
    a <- 2^s[1]; b <- 2^s[2]; cw <- 2^s[3]
    got <- wlasso(x * a, y * b, weights = w * cw, lambda = lam * a * b * cw)
    expect_identical(unname(got$coefficients), unname(ref$coefficients * (b / a)),
                     info = toString(s))
    expect_equal(unname(got$intercept), unname(ref$intercept * b), info = toString(s))
  }
  # OPG: the direction of y with one value of 1e308 is that of y / 1e300,
  # with the gradients in the units of y.
  big <- replace(y, 5, 1e308)
  o1 <- opg(x, big)
  o2 <- opg(x, big / 1e300)
  expect_equal(o1$direction, o2$direction, tolerance = 1e-10)
  expect_equal(o1$gradients / 1e300, o2$gradients, tolerance = 1e-10)
  expect_equal(o1$lambda / 1e300, o2$lambda, tolerance = 1e-12)
  # Data of ordinary size are not touched.
  expect_identical(opg(x * 2^10, y)$direction, opg(x, y)$direction)
})
