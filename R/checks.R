# Argument checks shared by the user functions.  Each stops with a message
# that names the argument, before any compiled code sees the value.

# Stops with the message, without the internal call in the report.
stop_arg <- function(...) stop(..., call. = FALSE)

# A numeric matrix of finite values, returned as a double matrix.
check_matrix <- function(x, arg = deparse(substitute(x)), min_rows = 1L) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (is.vector(x) && is.numeric(x)) x <- matrix(x, ncol = 1L)
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))
    stop_arg("`", arg, "` must be a numeric matrix")
  if (ncol(x) < 1L) stop_arg("`", arg, "` must have at least one column")
  if (nrow(x) < min_rows)
    stop_arg("`", arg, "` must have at least ", min_rows, " rows, not ", nrow(x))
  if (anyNA(x)) stop_arg("`", arg, "` must not contain missing values")
  if (!all(is.finite(x))) stop_arg("`", arg, "` must contain only finite values")
  storage.mode(x) <- "double"
  x
}

# A numeric vector of finite values, of length n when n is given.
check_vector <- function(y, arg = deparse(substitute(y)), n = NULL) {
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (!is.numeric(y) || !is.null(dim(y)))
    stop_arg("`", arg, "` must be a numeric vector")
  if (!is.null(n) && length(y) != n)
    stop_arg("`", arg, "` must have length ", n, ", not ", length(y))
  if (anyNA(y)) stop_arg("`", arg, "` must not contain missing values")
  if (!all(is.finite(y))) stop_arg("`", arg, "` must contain only finite values")
  as.double(y)
}

# A single number in a range; `positive` excludes 0.
check_scalar <- function(x, arg = deparse(substitute(x)), positive = FALSE,
                         nonnegative = FALSE, max = Inf) {
  what <- if (positive) "a single positive finite number"
          else if (nonnegative) "a single non-negative finite number"
          else "a single finite number"
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) ||
      (positive && x <= 0) || (nonnegative && x < 0) || x > max)
    stop_arg("`", arg, "` must be ", what,
             if (is.finite(max)) paste0(" not above ", max))
  as.double(x)
}

# A numeric vector of values each satisfying check_scalar's rules.
check_grid <- function(x, arg = deparse(substitute(x)), positive = FALSE,
                       nonnegative = FALSE, max = Inf) {
  if (!is.numeric(x) || length(x) < 1L || anyNA(x) || !all(is.finite(x)) ||
      (positive && any(x <= 0)) || (nonnegative && any(x < 0)) || any(x > max))
    stop_arg("`", arg, "` must be a non-empty vector of ",
             if (positive) "positive " else if (nonnegative) "non-negative " else "",
             "finite numbers", if (is.finite(max)) paste0(" not above ", max))
  as.double(x)
}

# A single whole number of at least `min`.
check_count <- function(x, arg = deparse(substitute(x)), min = 1L) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < min)
    stop_arg("`", arg, "` must be a whole number of at least ", min)
  as.integer(x)
}

# Non-negative weights of length n with a positive sum; NULL means all 1.
check_weights <- function(w, n, arg = deparse(substitute(w))) {
  if (is.null(w)) return(rep(1, n))
  w <- check_vector(w, arg, n)
  if (any(w < 0)) stop_arg("`", arg, "` must not be negative")
  if (!(sum(w) > 0)) stop_arg("`", arg, "` must have a positive sum")
  w
}
