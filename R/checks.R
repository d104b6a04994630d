# Argument checks shared by the user functions.  Each stops with a message
# that names the argument, before any compiled code sees the value.

# Stops with the message, without the internal call in the report.  The
# error has the class "sparseindex_error" before "error", so that a caller
# can tell the package's reports from other failures.
stop_arg <- function(...)
  stop(errorCondition(paste0(...), class = "sparseindex_error"))

# Stops when `nm`, the names of arguments given in `...`, has any outside
# `known` ("" for an unnamed one).
check_dots <- function(nm, known = character()) {
  bad <- nm[!nm %in% known | nm == ""]
  if (length(bad))
    stop_arg("unknown argument", if (length(bad) > 1L) "s", ": ",
             toString(ifelse(bad == "", "(unnamed)", bad)))
}

# Stops when a method was given arguments it does not take: `dots` is
# list(...) of the method, `fun` its name for the message.  The common
# mix-ups between modelling packages get a pointer to the name this method
# takes (glmnet's predict takes `newx`, lm's `newdata`; glmnet's coef and
# predict take `s`).
check_method_dots <- function(dots, fun, takes = NULL) {
  if (!length(dots)) return(invisible(NULL))
  nm <- names(dots) %||% rep("", length(dots))
  nm[is.na(nm)] <- ""
  shown <- ifelse(nm == "", "(unnamed)", paste0("`", nm, "`"))
  hint <- ""
  if (!is.null(takes)) {
    alias <- c(newx = "newdata", newdata = "newx", lambda = "s", s = "lambda")
    mixed <- nm %in% names(alias) & alias[nm] %in% takes
    if (any(mixed))
      hint <- paste0("; ", fun, " takes `", alias[nm[mixed][1L]], "`, not `",
                     nm[mixed][1L], "`")
  }
  stop_arg(fun, ": unknown argument", if (length(nm) > 1L) "s", " ",
           toString(shown), hint)
}

# A numeric matrix of finite values, returned as a double matrix.
check_matrix <- function(x, arg = deparse(substitute(x)), min_rows = 1L) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (is.vector(x) && is.numeric(x)) x <- matrix(x, ncol = 1L)
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))
    stop_arg("`", arg, "` must be a numeric matrix")
  if (ncol(x) < 1L) stop_arg("`", arg, "` must have at least one column")
  if (nrow(x) < min_rows)
    stop_arg("`", arg, "` must have at least ", min_rows,
             if (min_rows == 1L) " row" else " rows", ", not ", nrow(x))
  check_finite(x, arg)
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
  check_finite(y, arg)
  as.double(y)
}

# Stops unless every value is present and finite.
check_finite <- function(x, arg) {
  if (anyNA(x)) stop_arg("`", arg, "` must not contain missing values")
  if (!all(is.finite(x))) stop_arg("`", arg, "` must contain only finite values")
}

# Numbers that are finite and in range: `positive` excludes 0 and below,
# `nonnegative` below 0, and none is above `max`.  The words for the message.
in_range <- function(x, positive, nonnegative, max)
  is.numeric(x) && !anyNA(x) && all(is.finite(x)) && !(positive && any(x <= 0)) &&
    !(nonnegative && any(x < 0)) && !any(x > max)
range_words <- function(positive, nonnegative, max, noun)
  paste0(if (positive) "positive " else if (nonnegative) "non-negative " else "",
         noun, if (is.finite(max)) paste0(" not above ", max))

# A single number in a range.
check_scalar <- function(x, arg = deparse(substitute(x)), positive = FALSE,
                         nonnegative = FALSE, max = Inf) {
  if (length(x) != 1L || !in_range(x, positive, nonnegative, max))
    stop_arg("`", arg, "` must be a single ",
             range_words(positive, nonnegative, max, "finite number"))
  as.double(x)
}

# A non-empty numeric vector of values each in the range.
check_grid <- function(x, arg = deparse(substitute(x)), positive = FALSE,
                       nonnegative = FALSE, max = Inf) {
  if (length(x) < 1L || !in_range(x, positive, nonnegative, max))
    stop_arg("`", arg, "` must be a non-empty vector of ",
             range_words(positive, nonnegative, max, "finite numbers"))
  as.double(x)
}

# A single whole number of at least `min` that R can hold as an integer.
check_count <- function(x, arg = deparse(substitute(x)), min = 1L) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) ||
      x < min || x > .Machine$integer.max)
    stop_arg("`", arg, "` must be a whole number of at least ", min,
             " and at most ", .Machine$integer.max)
  as.integer(x)
}

# One of the strings `choices`, matched partially as by match.arg; the whole
# vector of choices, the default of such an argument, gives the first.
check_choice <- function(x, choices, arg = deparse(substitute(x))) {
  if (identical(x, choices)) return(choices[1L])
  i <- if (is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x))
    pmatch(x, choices) else NA_integer_
  if (is.na(i))
    stop_arg("`", arg, "` must be one of ",
             paste0("\"", choices, "\"", collapse = ", "))
  choices[i]
}

# Non-negative weights of length n with a positive sum; NULL means all 1.
# Read as frequencies (`frequencies = TRUE`), their sum is the sample size
# (of the default bandwidths, of the spread's denominator), and must not
# exceed 2^53, the largest count a double holds exactly: weights beyond it
# count nothing, and their products with the data overflow long before
# 1e308.  A caller that rescales them itself passes FALSE.
check_weights <- function(w, n, arg = deparse(substitute(w)), frequencies = TRUE) {
  if (is.null(w)) return(rep(1, n))
  w <- check_vector(w, arg, n)
  if (any(w < 0)) stop_arg("`", arg, "` must not be negative")
  # Halves first, so that the sum of finite weights cannot overflow.
  total <- 2 * sum(w / 2)
  if (!(total > 0)) stop_arg("`", arg, "` must have a positive sum")
  if (frequencies && !(total <= 2^53))
    stop_arg("`", arg, "` sum to ", format(total, digits = 3), "; they are ",
             "read as frequencies (their sum is the sample size), and a sum ",
             "above 2^53 = 9.01e15 counts nothing: rescale them, e.g. to ",
             "mean 1 (", arg, " / mean(", arg, "))")
  w
}

# New predictors for a fit whose columns are named `vnames`, as a double
# matrix with those columns: a data frame is taken as its matrix, a vector
# as one row (as one column of values when there is one predictor).
# Columns are matched by name as soon as any name is shared, and then every
# predictor must be there (extra columns are dropped); with no name in
# common they are taken in order.  `what` describes the width wanted, for
# the message.  Missing values are left to the caller.
check_newx <- function(x, vnames, arg, what) {
  p <- length(vnames)
  if (is.data.frame(x)) x <- as.matrix(x)
  if (is.null(dim(x)) && (is.numeric(x) || is.logical(x))) {
    if (p > 1L && length(x) != p)
      stop_arg("`", arg, "` must have ", what, "; a vector is one row, and ",
               "this one has ", length(x), " value", if (length(x) != 1L) "s")
    x <- if (p > 1L) matrix(x, nrow = 1L, dimnames = list(NULL, names(x)))
         else matrix(x, ncol = 1L)
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))
    stop_arg("`", arg, "` must be a numeric matrix or data frame")
  if (ncol(x) < p) stop_arg("`", arg, "` must have ", what, ", not ", ncol(x))
  nm <- colnames(x)
  if (!is.null(nm) && any(vnames %in% nm)) {
    miss <- setdiff(vnames, nm)
    if (length(miss))
      stop_arg("`", arg, "` lacks the predictor", if (length(miss) > 1L) "s",
               " ", toString(paste0("`", miss, "`")), " of the fit")
    # A predictor named by two columns is ambiguous: taking the first of them
    # would answer silently from either.
    twice <- vnames[vapply(vnames, function(v) sum(nm == v, na.rm = TRUE),
                           0L) > 1L]
    if (length(twice))
      stop_arg("`", arg, "` has the predictor", if (length(twice) > 1L) "s",
               " ", toString(paste0("`", twice, "`")), " in ",
               sum(nm == twice[1L], na.rm = TRUE), " columns; give each once")
    x <- x[, vnames, drop = FALSE]
  }
  if (ncol(x) != p) stop_arg("`", arg, "` must have ", what, ", not ", ncol(x))
  storage.mode(x) <- "double"
  x
}

# A start direction: p finite numbers, not all zero.
check_init <- function(init, p) {
  init <- check_vector(init, "init", p)
  if (all(init == 0)) stop_arg("`init` must not be all zero")
  init
}

# Column names of a predictor matrix that identify every column: a matrix
# without names (NULL, NA or "" throughout) gets x1 to xp, by position; one
# that names some columns and not others stops, naming the blank ones; and a
# name held by two or more columns stops with the names and the positions
# that share them.  Returns `x` with
# the completed names.
check_colnames <- function(x, arg = deparse(substitute(x))) {
  p <- ncol(x)
  nm <- colnames(x) %||% character(p)
  blank <- is.na(nm) | nm == ""
  # Some columns named and some not: a blank named by its position would be
  # a name that new data, matched by name, cannot supply (its own blank
  # column is not `x2`), so predictions from the same matrix would fail.
  if (any(blank) && !all(blank))
    stop_arg("`", arg, "` has columns without a name (column",
             if (sum(blank) > 1L) "s", " ", toString(which(blank)),
             "); name every column, or none (then they are x1 to x", p,
             " and new data is matched by position)")
  nm[blank] <- paste0("x", which(blank))
  dup <- unique(nm[duplicated(nm)])
  if (length(dup)) {
    where <- vapply(dup, function(d)
      paste0("`", d, "` (columns ", toString(which(nm == d)), ")"), "")
    stop_arg("`", arg, "` has the duplicated column name",
             if (length(dup) > 1L) "s", " ", paste(where, collapse = ", "),
             if (any(blank & nm %in% dup)) ", a blank name taken as its position",
             "; give every column its own name")
  }
  colnames(x) <- nm
  x
}

# Stops when a plot method was given an argument that is neither its own
# (`takes`) nor a graphical parameter, so that a misspelt one is named
# rather than passed on to be ignored or to fail deep in the plotting code.
check_plot_dots <- function(dots, fun, takes = character()) {
  nm <- names(dots) %||% rep("", length(dots))
  nm[is.na(nm)] <- ""
  bad <- !(nm %in% c(takes, graphical_args)) | nm == ""
  if (any(bad)) check_method_dots(dots[bad], fun, takes)
  invisible(NULL)
}

# The arguments of plot.default and of par() that a plot method passes on.
graphical_args <- c(
  "main", "sub", "xlab", "ylab", "xlim", "ylim", "log", "asp", "axes",
  "frame.plot", "ann", "panel.first", "panel.last", "type", "lwd", "lty",
  "col", "bg", "pch", "cex", "adj", "bty", "cex.axis", "cex.lab", "cex.main",
  "cex.sub", "col.axis", "col.lab", "col.main", "col.sub", "family", "font",
  "font.axis", "font.lab", "font.main", "font.sub", "las", "lend", "ljoin",
  "lmitre", "mgp", "tck", "tcl", "xaxs", "yaxs", "xaxt", "yaxt", "xpd",
  "srt", "crt", "mar", "oma", "mex", "fg", "lab", "xaxp", "yaxp")
