# Runs the R tests (tests/testthat) against the installed package found on
# the library path and writes two lines to the file named by the first
# argument: the number of test_that() blocks that passed and the number that
# failed or stopped with an error.  A block that was skipped counts in
# neither.  Called by tests/run-all.sh for the normal, the sanitized and the
# valgrind runs; the working directory is the package root.
out <- commandArgs(trailingOnly = TRUE)[1L]
stopifnot(!is.na(out))
suppressPackageStartupMessages({
  library(testthat)
  library(sparseindex)
})
cat("sparseindex from", find.package("sparseindex"), "\n")
# SPARSEINDEX_TEST_FILTER, when set, is a regular expression on the test
# files' names (without "test-" and ".R") that picks the files to run.
filter <- Sys.getenv("SPARSEINDEX_TEST_FILTER")
res <- as.data.frame(test_dir("tests/testthat", package = "sparseindex",
                              filter = if (nzchar(filter)) filter,
                              load_package = "installed",
                              reporter = ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE))
bad <- res$failed > 0 | res$error
skip <- !bad & res$skipped
cat(sprintf("R tests: %d passed, %d failed, %d skipped\n",
            sum(!bad & !skip), sum(bad), sum(skip)))
writeLines(as.character(c(sum(!bad & !skip), sum(bad))), out)
# Leave at once, reading no further: R reads this script through a file
# descriptor that the processes the tests start inherit, and under valgrind
# its offset was seen moved back by the time the tests ended, so that R read
# on and parsed a piece of the script again.
quit(save = "no", status = 0L)
