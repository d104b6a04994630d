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

# A power of two near v (a largest magnitude) when v is extreme, 1 when it
# lies within [2^-100, 2^100]: dividing by it is exact, and brings data of
# any finite size to where their products neither overflow nor underflow,
# while data of ordinary size are left as they are.  `step` 2 gives a power
# of 4, for a factor of a matrix that is then factored (its square root is
# exact too).
size_pow2 <- function(v, step = 1) {
  if (!is.finite(v) || !(v > 0) || (v >= 2^-100 && v <= 2^100)) return(1)
  2^(step * round(min(max(log2(v), -1020), 1020) / step))
}

# The sizes of the columns of x (half their range, which cannot overflow)
# over the rows `rows`, 0 for a constant column.
column_sizes <- function(x, rows = seq_len(nrow(x)))
  vapply(seq_len(ncol(x)), function(k) {
    v <- x[rows, k]
    max(v) / 2 - min(v) / 2
  }, 0)

# Stops when the columns of x that vary differ in size by more than 2^400
# (about 1e120): brought to a common scale, the cross-products of the
# smallest would then underflow next to those of the largest, and a method
# that does not standardise the columns cannot represent them together.
# `why` says what the columns' scale means to the caller.
check_column_sizes <- function(x, arg, why, rows = seq_len(nrow(x))) {
  s <- column_sizes(x, rows)
  s <- s[s > 0]
  if (length(s) > 1L && max(s) / min(s) > 2^400)
    stop_arg("the columns of `", arg, "` differ in size by a factor of ",
             format(max(s) / min(s), digits = 3), " (their half-ranges run from ",
             format(min(s), digits = 3), " to ", format(max(s), digits = 3),
             "); ", why, ", so rescale them to comparable sizes (e.g. ",
             "scale(", arg, "))")
  invisible(x)
}

# Stops at a factor (or character variable) of a model frame that takes a
# single value: it carries no information, and its contrasts do not exist.
check_factor_levels <- function(mf) {
  mt <- attr(mf, "terms")
  skip <- c(if (attr(mt, "response") > 0L) 1L, match("(weights)", names(mf)))
  for (k in setdiff(seq_along(mf), skip)) {
    v <- mf[[k]]
    if (!(is.factor(v) || is.character(v))) next
    lev <- unique(as.character(v[!is.na(v)]))
    if (length(lev) < 2L)
      stop_arg("the ", if (is.factor(v)) "factor" else "character variable", " `",
               names(mf)[k], "` takes ", if (length(lev)) paste0("the single value \"",
               lev, "\"") else "no value", " in the data used, so it ",
               "carries no information (and has no contrasts); remove it from ",
               "`formula`")
  }
  invisible(NULL)
}
