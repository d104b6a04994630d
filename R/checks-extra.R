# Further argument checks, for the lasso building blocks and the
# cross-validation.  Like those in checks.R, each stops with a message that
# names the argument before any compiled code sees the value.

# One or more penalty levels: non-negative and finite.
check_levels <- function(lambda, arg = deparse(substitute(lambda)))
  check_grid(lambda, arg, nonnegative = TRUE)

# A logical flag: TRUE or FALSE.
check_flag <- function(x, arg = deparse(substitute(x))) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop_arg("`", arg, "` must be TRUE or FALSE")
  x
}

# The fold of every observation for K-fold cross-validation: `foldid` as
# given (at least 2 folds, every training set of at least 3 observations),
# or `nfolds` folds of as equal sizes as possible in random order.  NULL
# for neither.
check_folds <- function(nfolds, foldid, n) {
  if (is.null(foldid)) {
    if (is.null(nfolds)) return(NULL)
    nfolds <- check_count(nfolds, "nfolds", min = 2L)
    if (nfolds > n)
      stop_arg("`nfolds` must not exceed the number of observations, ", n)
    foldid <- sample(rep_len(seq_len(nfolds), n))
  } else {
    if (!is.numeric(foldid) || length(foldid) != n || anyNA(foldid) ||
        any(foldid != round(foldid)))
      stop_arg("`foldid` must be a vector of ", n, " whole numbers")
    foldid <- as.integer(foldid)
    if (length(unique(foldid)) < 2L)
      stop_arg("`foldid` must name at least 2 folds")
    if (!is.null(nfolds) && !identical(as.numeric(nfolds),
                                       as.numeric(length(unique(foldid)))))
      stop_arg("`nfolds` must be the number of folds in `foldid`, ",
               length(unique(foldid)))
  }
  if (n - max(tabulate(match(foldid, unique(foldid)))) < 3L)
    stop_arg("every fold must leave at least 3 observations to fit; use ",
             "fewer or more even folds")
  foldid
}
