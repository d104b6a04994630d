# The number of threads of the compiled engines.  By default half the
# logical cores, at least 1, as data.table does; `options(sparseindex.threads
# = k)` or else the environment variable SPARSEINDEX_THREADS sets it; the
# environment variable OMP_THREAD_LIMIT caps every choice, and so does R CMD
# check's _R_CHECK_LIMIT_CORES_ (at 2); under valgrind it is 1.  The count is
# passed to the compiled code with each call (a build without OpenMP runs
# one thread whatever it is given).
si_threads <- function() {
  k <- getOption("sparseindex.threads")
  from <- "option `sparseindex.threads`"
  if (is.null(k)) {
    env <- Sys.getenv("SPARSEINDEX_THREADS")
    if (nzchar(env)) {
      k <- env
      from <- "environment variable SPARSEINDEX_THREADS"
    }
  }
  if (is.null(k)) {
    cores <- detected_cores()
    k <- if (is.na(cores)) 1L else max(1L, as.integer(cores) %/% 2L)
  } else {
    k <- suppressWarnings(as.numeric(k))
    if (length(k) != 1L || is.na(k) || k < 1 || k != round(k) ||
        k > .Machine$integer.max)
      stop_arg("the ", from, " must be a whole number of at least 1")
    k <- as.integer(k)
  }
  # R CMD check asks packages to use at most two cores when this is set.
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !identical(tolower(check), "false")) k <- min(k, 2L)
  # Under valgrind, which runs threads one at a time anyway, one thread: the
  # OpenMP runtime keeps its pool of threads alive to the end of the process,
  # and memcheck would report their thread-local storage as possibly lost.
  if (grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) k <- 1L
  limit <- suppressWarnings(as.numeric(Sys.getenv("OMP_THREAD_LIMIT")))
  if (length(limit) == 1L && !is.na(limit) && limit >= 1)
    k <- min(k, as.integer(min(limit, .Machine$integer.max)))
  k
}

# The number of logical cores, detected once per session: on Linux
# parallel::detectCores() runs a shell command (some milliseconds, as long
# as a whole engine step at n = 1000), and si_threads() is asked at every
# engine call.
detected_cores <- local({
  cores <- NULL
  function() {
    if (is.null(cores)) cores <<- parallel::detectCores(logical = TRUE)
    cores
  }
})
