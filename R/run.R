# One runner for the independent jobs of the package (the fits of a
# cross-validation grid, the refits of a bootstrap): a serial loop, a
# parallel cluster or the futures of future.apply, with the same results on
# every backend.
#
# Each task is FUN(idx[[i]], job).  Everything a task needs travels in `job`
# (one list, so that no name of it can clash with the arguments of the apply
# functions), and FUN should be a function of this package or one whose
# environment holds nothing the workers need.
#
# Random numbers: with `seeds` the task i runs on its own L'Ecuyer-CMRG
# stream seeds[[i]] (set before the task and the caller's state restored
# after it, on whatever process runs it), so that a task's draws depend on
# its stream alone and not on the backend, the number of workers or the
# order in which tasks are served.  run_seeds(m) draws m such streams from
# the caller's generator, which advances by one draw.

#' @importFrom utils txtProgressBar setTxtProgressBar
NULL

# m successive L'Ecuyer-CMRG streams (parallel::nextRNGStream), started from
# one integer drawn from the caller's generator; the caller's kind and state
# are otherwise left as they were.
run_seeds <- function(m) {
  start <- sample.int(.Machine$integer.max, 1L)
  seeds <- vector("list", m)
  if (m == 0L) return(seeds)
  with_rng_state({
    set.seed(start, kind = "L'Ecuyer-CMRG")
    s <- get(".Random.seed", envir = globalenv())
  })
  for (i in seq_len(m)) {
    s <- parallel::nextRNGStream(s)
    seeds[[i]] <- s
  }
  seeds
}

# Evaluates expr and puts the random number generator back as it was: its
# state (which also records its kind) or the absence of one.
with_rng_state <- function(expr) {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = genv, inherits = FALSE)
  oldkind <- RNGkind()
  on.exit({
    if (had) {
      assign(".Random.seed", old, envir = genv)
    } else {
      RNGkind(oldkind[1L], oldkind[2L], oldkind[3L])
      if (exists(".Random.seed", envir = genv, inherits = FALSE))
        rm(".Random.seed", envir = genv)
    }
  })
  expr
}

# Task i of a run, as every backend calls it: the thread count of the
# engines set (spec$threads, from the caller on a parallel backend) and
# the task's stream (when there are seeds), FUN applied, and its value,
# its error (NA without one) and its warnings returned as data, so that
# nothing is signalled on a worker where no one would see it.
run_task <- function(i, spec) {
  warned <- character()
  error <- NA_character_
  value <- NULL
  body <- function() {
    withCallingHandlers(
      tryCatch(value <<- spec$FUN(spec$idx[[i]], spec$job),
               error = function(e) error <<- conditionMessage(e)),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
  }
  if (!is.null(spec$threads)) {
    old <- options(sparseindex.threads = spec$threads)
    on.exit(options(old), add = TRUE)
  }
  if (is.null(spec$seeds)) {
    body()
  } else {
    with_rng_state({
      assign(".Random.seed", spec$seeds[[i]], envir = globalenv())
      body()
    })
  }
  list(value = value, error = error, warnings = unique(warned))
}

#' Run independent jobs serially or in parallel
#'
#' Internal.  Applies `FUN(idx[[i]], job)` to every element of `idx` on the
#' backend `cl` and returns one record per task: `list(value, error,
#' warnings)`, with `error` the message of a task that stopped (`NA`
#' otherwise, `value` then `NULL`) and `warnings` the distinct messages of
#' its warnings.  `seeds = TRUE` runs task i on its own L'Ecuyer-CMRG stream
#' drawn from the caller's generator (which advances by one draw), a list
#' of `length(idx)` such seeds gives the streams, and `NULL` leaves the
#' generator alone; with seeds the results are the same on every backend.
#' The streams used are returned in the attribute `"seeds"`.  On a
#' cluster or future backend every task runs the engines on
#' `worker_threads()` threads: the caller's `si_threads()`, capped at its
#' cores shared out among the workers.
#'
#' @param idx the tasks (any vector or list).
#' @param FUN function of a task and the job.
#' @param job one list with everything the tasks need.
#' @param cl `NULL` (serial), a cluster of [parallel::makeCluster()], or
#'   `"future"` (future.apply over the plan of [future::plan()]).
#' @param progress show a text progress bar.
#' @param seeds `NULL`, `TRUE` or a list of seeds, see above.
#' @return A list of task records.
#' @keywords internal
#' @noRd
run_jobs <- function(idx, FUN, job, cl = NULL, progress = FALSE,
                     seeds = NULL) {
  backend <- run_backend(cl)
  progress <- check_flag(progress, "progress")
  m <- length(idx)
  if (isTRUE(seeds)) {
    seeds <- run_seeds(m)
  } else if (!is.null(seeds)) {
    if (!is.list(seeds) || length(seeds) != m ||
        !all(vapply(seeds, function(s) is.integer(s) && length(s) == 7L, NA)))
      stop_arg("`seeds` must be NULL, TRUE or a list of ", m,
               " L'Ecuyer-CMRG seeds (integer vectors of length 7)")
  }
  # The workers run the engines on this session's thread count, shared out
  # among them (worker_threads()); the serial loop runs on it as it is.
  threads <- switch(backend, serial = NULL,
                    cluster = worker_threads(length(cl)),
                    future = worker_threads(future::nbrOfWorkers()))
  spec <- list(FUN = FUN, job = job, idx = idx, seeds = seeds,
               threads = threads)
  tasks <- seq_len(m)
  token <- NULL
  if (backend == "cluster" && m > 0L) {
    # The job goes to every worker once, not with every task.
    token <- run_stash_on(cl, spec)
    on.exit(run_unstash_on(cl, token), add = TRUE)
  }
  res <- if (!progress || m == 0L) {
    run_apply(tasks, backend, cl, spec, token)
  } else {
    # One chunk per round of the workers, so that the bar moves while the
    # tasks of a chunk are still balanced over the workers.
    size <- switch(backend, serial = 1L, cluster = length(cl),
                   future = max(1L, as.integer(future::nbrOfWorkers())))
    chunks <- split(tasks, ceiling(tasks / size))
    bar <- utils::txtProgressBar(min = 0, max = m, style = 3L)
    on.exit(close(bar))
    out <- vector("list", m)
    for (chunk in chunks) {
      out[chunk] <- run_apply(chunk, backend, cl, spec, token)
      utils::setTxtProgressBar(bar, max(chunk))
    }
    out
  }
  attr(res, "seeds") <- seeds
  res
}

# Applies run_task to the tasks on the backend (on a cluster, to the spec
# stashed on the workers under `token`).  Every task catches its own
# errors, so an error that reaches this level comes from the backend itself:
# a worker that died (killed, out of memory) or a connection that broke.
run_apply <- function(tasks, backend, cl, spec, token = NULL) {
  if (backend == "serial") return(lapply(tasks, run_task, spec = spec))
  tryCatch(
    switch(backend,
      cluster = parallel::parLapplyLB(cl, tasks, run_task_stashed, token = token),
      future = future.apply::future_lapply(tasks, run_task, spec = spec,
                                           future.packages = "sparseindex",
                                           future.seed = NULL)),
    error = function(e) backend_failed(backend, e))
}

# The jobs stashed on this process (a cluster worker) by run_stash_on,
# under a token that names the caller's process and run.
run_store <- new.env(parent = emptyenv())
run_store$count <- 0L

# Stores the run's spec on every worker of cl and returns its token.
run_stash_on <- function(cl, spec) {
  run_store$count <- run_store$count + 1L
  token <- paste0("run-", Sys.getpid(), "-", run_store$count)
  tryCatch(parallel::clusterCall(cl, run_stash, token, spec),
           error = function(e) backend_failed("cluster", e))
  token
}

# Removes the spec from the workers; a worker that died has nothing to
# remove, and the run's own error says what happened.
run_unstash_on <- function(cl, token)
  try(parallel::clusterCall(cl, run_unstash, token), silent = TRUE)

run_stash <- function(token, spec) {
  assign(token, spec, envir = run_store)
  invisible(NULL)
}

run_unstash <- function(token) {
  if (exists(token, envir = run_store, inherits = FALSE))
    rm(list = token, envir = run_store)
  invisible(NULL)
}

run_task_stashed <- function(i, token) run_task(i, get(token, envir = run_store))

backend_failed <- function(backend, e) {
  what <- if (backend == "cluster") "a worker of the cluster `cl`"
          else "a worker of the future backend (future::plan())"
  stop_arg(what, " failed while running the tasks (it stopped or was ",
           "killed, for example for lack of memory); no results were ",
           "kept. Restart the workers", if (backend == "cluster")
             " (parallel::stopCluster() and makeCluster())",
           " and run again, with fewer workers if memory is short. ",
           "The backend reported: ", conditionMessage(e))
}

# The build of sparseindex a process has loaded: its folder, version and
# the stamps R CMD INSTALL (Built) and R CMD build (Packaged) left in its
# DESCRIPTION.  Runs on the workers too, so it needs nothing but base R.
build_info <- function() {
  ok <- requireNamespace("sparseindex", quietly = TRUE)
  if (!ok) return(list(ok = FALSE, path = NA_character_,
                       libpaths = paste(.libPaths(), collapse = ":")))
  path <- getNamespaceInfo("sparseindex", "path")
  d <- read.dcf(file.path(path, "DESCRIPTION"),
                fields = c("Version", "Built", "Packaged"))
  list(ok = TRUE, path = normalizePath(path, mustWork = FALSE),
       version = unname(d[1L, "Version"]), built = unname(d[1L, "Built"]),
       packaged = unname(d[1L, "Packaged"]),
       libpaths = paste(.libPaths(), collapse = ":"))
}

# build_info detached from the namespace, so that a worker can run it (and
# say so) when it cannot load sparseindex.
worker_build_info <- function() {
  f <- build_info
  environment(f) <- baseenv()
  f
}

# Two builds are the same when version and both stamps agree (a build
# copied to another folder or machine is still the same build).
same_build <- function(a, b)
  isTRUE(a$ok) && isTRUE(b$ok) && identical(a$version, b$version) &&
    identical(a$built, b$built) && identical(a$packaged, b$packaged)

describe_build <- function(b)
  paste0("sparseindex ", b$version, " at ", b$path, " (built ", b$built,
         if (!is.na(b$packaged)) paste0(", packaged ", b$packaged), ")")

# Checks the backend `cl` and returns its name: "serial", "cluster" or
# "future".  The workers of a cluster or a future plan must load the very
# build of sparseindex that the caller runs, or their results could come
# from other code.
run_backend <- function(cl) {
  if (is.null(cl)) return("serial")
  if (inherits(cl, "cluster")) {
    info <- tryCatch(parallel::clusterCall(cl, worker_build_info()),
                     error = function(e) backend_failed("cluster", e))
    check_worker_builds(info, "cl", "the workers of `cl`",
                        "parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())")
    return("cluster")
  }
  if (identical(cl, "future")) {
    if (!requireNamespace("future.apply", quietly = TRUE))
      stop_arg("`cl` = \"future\" needs the package future.apply")
    k <- max(1L, as.integer(future::nbrOfWorkers()))
    ask <- function(i, f) f()
    environment(ask) <- baseenv()
    info <- tryCatch(future.apply::future_lapply(seq_len(k), ask,
                                                 f = worker_build_info(),
                                                 future.seed = NULL),
                     error = function(e) backend_failed("future", e))
    check_worker_builds(info, "cl", "the future workers",
                        "a plan whose workers see your library paths")
    return("future")
  }
  stop_arg("`cl` must be NULL, a cluster from parallel::makeCluster, ",
           "or \"future\"")
}

check_worker_builds <- function(info, arg, who, fix) {
  mine <- build_info()
  cant <- !vapply(info, function(b) isTRUE(b$ok), NA)
  if (any(cant))
    stop_arg(who, " cannot load sparseindex (", sum(cant), " of ",
             length(info), "; their library paths: ",
             info[[which(cant)[1L]]]$libpaths, "); install it where they ",
             "look, or give them your library paths: ", fix)
  other <- !vapply(info, same_build, NA, b = mine)
  if (any(other))
    stop_arg(who, " load another build of sparseindex than this session: ",
             "the session runs ", describe_build(mine), ", ", sum(other),
             " of ", length(info), " workers run ",
             describe_build(info[[which(other)[1L]]]), "; give them the ",
             "same library (", fix, ") or restart them after reinstalling")
  invisible(TRUE)
}
