# Every native routine is registered with R, with the number of arguments
# it takes: the library's routines (called by name through .C) as the
# public header declares them, and the .Call entries.

test_that("every routine of the public header is registered with its arity", {
  header <- system.file("include", "sparseindex.h", package = "sparseindex")
  skip_if(header == "", "the public header is not installed")
  txt <- paste(readLines(header), collapse = " ")
  txt <- gsub("/\\*.*?\\*/", " ", txt, perl = TRUE)
  protos <- regmatches(txt, gregexpr("(void|double)\\s+[A-Za-z_0-9]+\\s*\\([^)]*\\)", txt))[[1]]
  name <- sub("^(void|double)\\s+([A-Za-z_0-9]+).*", "\\2", protos)
  arity <- lengths(strsplit(sub(".*\\((.*)\\)", "\\1", protos), ","))
  reg <- getDLLRegisteredRoutines("sparseindex")
  rc <- vapply(reg$.C, function(r) r$numParameters, 0L)
  names(rc) <- vapply(reg$.C, function(r) r$name, "")
  # Beside the header's routines, the package's own .C entries (not part of
  # the public library).
  internal <- c(loclogit = 18L)
  expect_setequal(names(rc), c(name, names(internal)))
  expect_equal(rc[name], stats::setNames(arity, name))
  expect_equal(rc[names(internal)], internal)
  # The .Call entries the R code uses are registered too.
  calls <- vapply(reg$.Call, function(r) r$name, "")
  expect_true(all(c("si_exact_step", "si_exact_link", "si_index_lasso",
                    "si_fast_step", "si_fast_link", "si_exact_workspace") %in% calls))
  # The numeric constants are data, found by name as before.
  expect_true(all(vapply(c("ZERO", "ONE", "dZERO", "dONE", "dnONE"), is.loaded,
                         NA, PACKAGE = "sparseindex")))
})
