# The bandwidth grid of the formula method of cv.sindex() given only as
# multiples of the default bandwidth.

test_that("the formula method reads h_mult as multiples, as the matrix method does", {
  set.seed(3)
  x <- matrix(rnorm(40 * 3), 40, 3, dimnames = list(NULL, paste0("x", 1:3)))
  y <- sin(drop(x %*% c(2, 1, 0)) / sqrt(5)) + 0.2 * rnorm(40)
  df <- data.frame(y = y, x)
  quiet <- function(expr) withCallingHandlers(expr, warning = function(w)
    if (grepl("on the edge of the grid", conditionMessage(w)))
      invokeRestart("muffleWarning"))
  mult <- c(1, 2)
  fm <- quiet(cv.sindex(y ~ ., data = df, method = "sim", h_mult = mult,
                        nfolds = NULL, progress = FALSE))
  mat <- quiet(cv.sindex(x, y, method = "sim", h_mult = mult, nfolds = NULL,
                         progress = FALSE))
  h0 <- sindex(x, y, method = "sim")$h
  # The grid is h_mult times the default bandwidth of sindex(), not the
  # multiples themselves.
  expect_equal(fm$h, h0 * mult)
  expect_identical(fm$h, mat$h)
  expect_identical(fm$cvm, mat$cvm)
})
