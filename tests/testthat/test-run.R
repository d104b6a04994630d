# The job runner: the same results on every backend, the tasks' errors and
# warnings kept as data, the caller's random numbers advanced by one draw,
# and clear errors for a worker that dies or runs another build.

runner <- function(...) sparseindex:::run_jobs(...)

# A task that draws random numbers, warns or stops; its environment is the
# base one, so that the workers need nothing else to run it.
draw_task <- function(k, job) {
  if (k == 3L) warning("task ", k, " warns")
  if (k == 4L) stop("task ", k, " stops")
  list(k = k, job = job$a, u = stats::runif(2), s = sample.int(1000L, 3L),
       z = stats::rnorm(1))
}
environment(draw_task) <- baseenv()

# A cluster of n workers that see this session's library paths.
new_cluster <- function(n = 2L) {
  cl <- parallel::makeCluster(n)
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  cl
}

test_that("serial, cluster and future runs give the same results for a seed", {
  set.seed(11)
  serial <- runner(1:6, draw_task, list(a = "x"), seeds = TRUE)
  expect_length(serial, 6L)
  expect_identical(serial[[1]]$value$job, "x")
  expect_identical(serial[[3]]$warnings, "task 3 warns")
  expect_identical(serial[[4]]$error, "task 4 stops")
  expect_null(serial[[4]]$value)
  expect_true(all(is.na(vapply(serial[-4], `[[`, "", "error"))))
  # The tasks draw different numbers, and a repeat draws the same.
  u <- vapply(serial[-4], function(r) r$value$u[1], 0)
  expect_equal(length(unique(u)), 5L)
  set.seed(11)
  expect_identical(runner(1:6, draw_task, list(a = "x"), seeds = TRUE), serial)
  # Given streams give the same results without touching the session's.
  set.seed(5); before <- .Random.seed
  expect_identical(runner(1:6, draw_task, list(a = "x"),
                          seeds = attr(serial, "seeds")), serial)
  expect_identical(.Random.seed, before)

  cl <- new_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  set.seed(11)
  expect_identical(runner(1:6, draw_task, list(a = "x"), cl = cl, seeds = TRUE),
                   serial)
  # The job was sent to the workers once and is gone from them afterwards.
  left <- parallel::clusterEvalQ(cl, ls(sparseindex:::run_store))
  expect_identical(left, list("count", "count"))
  skip_if_not_installed("future.apply")
  oplan <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(oplan), add = TRUE)
  set.seed(11)
  expect_identical(runner(1:6, draw_task, list(a = "x"), cl = "future",
                          seeds = TRUE), serial)
})

test_that("the caller's stream advances by one draw and keeps its kind", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(3)
  runner(1:4, draw_task, list(a = 1), seeds = TRUE)
  after <- stats::runif(1)
  expect_identical(RNGkind()[1], "Mersenne-Twister")
  set.seed(3)
  sample.int(.Machine$integer.max, 1L)
  expect_identical(stats::runif(1), after)
  # Without seeds the runner leaves the generator to the tasks.
  set.seed(3)
  r <- runner(1:2, draw_task, list(a = 1))
  set.seed(3)
  expect_identical(r[[1]]$value$u, stats::runif(2))
})

test_that("bad seeds and backends are errors", {
  expect_error(runner(1:3, draw_task, list(), seeds = list(1L)), "`seeds` must be")
  expect_error(runner(1:3, draw_task, list(), cl = 2), "`cl` must be NULL")
})

test_that("a worker that dies gives an error naming the backend", {
  die <- function(k, job) {
    if (k == 2L) tools::pskill(Sys.getpid())
    Sys.sleep(0.1)
    k
  }
  environment(die) <- baseenv()
  cl <- new_cluster()
  on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  err <- expect_error(runner(1:4, die, list(), cl = cl),
                      "a worker of the cluster `cl` failed", class = "sparseindex_error")
  expect_match(conditionMessage(err), "killed")
  skip_if_not_installed("future.apply")
  oplan <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(oplan), add = TRUE)
  expect_error(runner(1:4, die, list(), cl = "future"),
               "a worker of the future backend", class = "sparseindex_error")
})

test_that("workers with another build of the package are refused", {
  mine <- sparseindex:::build_info()
  expect_true(mine$ok)
  other <- mine
  other$built <- "R 4.0.0; ; 2000-01-01 00:00:00 UTC; unix"
  other$path <- "/elsewhere/sparseindex"
  err <- expect_error(sparseindex:::check_worker_builds(list(mine, other), "cl",
                                                        "the workers of `cl`", "fix"),
                      "another build of sparseindex")
  expect_match(conditionMessage(err), mine$path, fixed = TRUE)
  expect_match(conditionMessage(err), "/elsewhere/sparseindex", fixed = TRUE)
  none <- list(ok = FALSE, path = NA_character_, libpaths = "/nowhere")
  expect_error(sparseindex:::check_worker_builds(list(mine, none), "cl",
                                                 "the workers of `cl`", "fix"),
               "cannot load sparseindex .*/nowhere")
  # A worker whose library paths lack the package says so.
  cl <- parallel::makeCluster(1L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  # The functions sent carry the base environment, so that unserialising
  # them does not load the package on the worker first.
  only_system <- function() .libPaths(.Library)
  has_it <- function() requireNamespace("sparseindex", quietly = TRUE)
  environment(only_system) <- environment(has_it) <- baseenv()
  parallel::clusterCall(cl, only_system)
  seen <- parallel::clusterCall(cl, has_it)[[1]]
  skip_if(seen, "sparseindex is installed in the system library")
  expect_error(runner(1:2, draw_task, list(), cl = cl),
               "the workers of `cl` cannot load sparseindex")
})
