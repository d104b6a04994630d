# Threads: the default count follows the cores the process may run on, the
# workers of a parallel run follow the caller's setting, and the fast
# engine's numbers do not depend on the count.

ns <- asNamespace("sparseindex")

test_that("CPU lists are counted as Linux writes them", {
  cases <- list(
    list("0-14", 15L), list("0", 1L), list("0,1", 2L), list("0-3,8-11,13", 9L),
    list(" 2-3 ", 2L), list("", NA_integer_), list("0-", NA_integer_),
    list("3-1", NA_integer_), list("a,b", NA_integer_))
  for (cs in cases)
    expect_identical(ns$count_cpu_list(cs[[1]]), cs[[2]], info = cs[[1]])
  # A status file without the line, or none at all: unknown.
  f <- tempfile()
  writeLines(c("Name:\tR", "Cpus_allowed_list:\t0-2,5"), f)
  expect_identical(ns$affinity_cores(f), 4L)
  writeLines("Name:\tR", f)
  expect_identical(ns$affinity_cores(f), NA_integer_)
  expect_identical(ns$affinity_cores(file.path(tempdir(), "none")), NA_integer_)
})

test_that("a container's CPU quota caps the cores, as the kernel writes it", {
  # Guards against counting every core of the machine inside a container run
  # with a quota (docker --cpus=2 on a 15-core host gave 7 threads).
  fake <- function(files, groups = "0::/") {
    root <- tempfile("cg"); dir.create(root)
    for (f in names(files)) {
      dir.create(dirname(file.path(root, f)), recursive = TRUE, showWarnings = FALSE)
      writeLines(files[[f]], file.path(root, f))
    }
    writeLines(groups, cg <- tempfile())
    ns$quota_cores(root, cg)
  }
  cases <- list(
    list(list(cpu.max = "200000 100000"), 2L),       # v2, two cores
    list(list(cpu.max = "150000 100000"), 2L),       # 1.5 cores: two threads
    list(list(cpu.max = "50000 100000"), 1L),        # half a core: one
    list(list(cpu.max = "max 100000"), NA_integer_), # v2, no quota
    list(list(`cpu/cpu.cfs_quota_us` = "400000", `cpu/cpu.cfs_period_us` = "100000"), 4L),
    list(list(`cpu,cpuacct/cpu.cfs_quota_us` = "-1",
              `cpu,cpuacct/cpu.cfs_period_us` = "100000"), NA_integer_),
    list(list(), NA_integer_))                       # no cgroup files at all
  for (i in seq_along(cases))
    expect_identical(fake(cases[[i]][[1]]), cases[[i]][[2]], info = i)
  # The group of this process in v2 is read from /proc/self/cgroup.
  expect_identical(fake(list(`box/cpu.max` = "300000 100000"), "0::/box"), 3L)
})

test_that("the default thread count follows the CPU affinity (taskset)", {
  # Guards against counting every core of the machine when the process may
  # run on only some of them: under `taskset -c 0,1` on 15 cores the
  # engines ran 7 threads.
  skip_on_os(c("windows", "mac", "solaris"))
  taskset <- Sys.which("taskset")
  skip_if(!nzchar(taskset), "no taskset")
  allowed <- ns$affinity_cores()
  skip_if(is.na(allowed), "no affinity mask in /proc/self/status")
  rscript <- file.path(R.home("bin"), "Rscript")
  child <- function(cpus) {
    env <- c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
             "OMP_THREAD_LIMIT=", "SPARSEINDEX_THREADS=", "_R_CHECK_LIMIT_CORES_=")
    out <- system2(taskset, c("-c", cpus, shQuote(rscript), "-e",
                              shQuote("cat(sparseindex:::si_threads(), sparseindex:::available_cores())")),
                   stdout = TRUE, stderr = FALSE, env = env)
    as.integer(strsplit(out, " ")[[1]])
  }
  # The CPUs this process may use, the lowest first, as taskset names them.
  first <- function(k) {
    line <- grep("^Cpus_allowed_list:", readLines("/proc/self/status"), value = TRUE)
    ids <- unlist(lapply(strsplit(sub(".*:\\s*", "", line), ",")[[1]], function(r) {
      r <- as.integer(strsplit(r, "-")[[1]])
      if (length(r) == 1L) r else seq(r[1], r[2])
    }))
    paste(ids[seq_len(k)], collapse = ",")
  }
  # Half of the cores allowed, at least one.
  for (k in intersect(c(1L, 2L, 4L), seq_len(allowed)))
    expect_identical(child(first(k)), c(max(1L, k %/% 2L), k), info = paste(k, "cores"))
})

test_that("workers run the caller's thread count, capped at their share of the cores", {
  # Guards against PSOCK and future workers running their own default
  # (half the cores each) whatever the caller set.
  seen <- function(i, job) sparseindex:::si_threads()
  environment(seen) <- baseenv()
  threads_on <- function(cl) unlist(lapply(ns$run_jobs(1:4, seen, list(), cl = cl),
                                           `[[`, "value"))
  old <- options(sparseindex.threads = 1L)
  on.exit(options(old), add = TRUE)
  cl <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  expect_identical(threads_on(cl), rep(1L, 4))
  # The workers' own setting is left as it was after the run.
  expect_identical(parallel::clusterEvalQ(cl, getOption("sparseindex.threads")),
                   list(NULL, NULL))
  # The cap: one worker per core leaves one thread each; a backend without a
  # finite number of workers takes the caller's count.
  env <- Sys.getenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_"), unset = NA)
  on.exit(for (v in names(env))
    if (is.na(env[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(env[v])),
    add = TRUE)
  Sys.unsetenv(c("OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_"))
  options(sparseindex.threads = 64L)
  cores <- ns$available_cores()
  expect_identical(ns$worker_threads(cores), 1L)
  expect_identical(ns$worker_threads(1L), min(64L, cores))
  expect_identical(ns$worker_threads(Inf), 64L)
  options(sparseindex.threads = 3L)
  expect_identical(ns$worker_threads(1L), min(3L, cores))
  skip_if_not_installed("future.apply")
  options(sparseindex.threads = 1L)
  oplan <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(oplan), add = TRUE)
  expect_identical(threads_on("future"), rep(1L, 4))
})

test_that("the fast engine gives the same numbers on any number of threads", {
  # Guards against the moments of a box being summed in chunks that depend
  # on the thread count: the blocks of sources grow with the threads, and a
  # box cut at a block's end was summed in other pieces (G differed by
  # 3e-14 at n = 3000, p = 60, and fits by 1-2 ulp).  The count is given at
  # the entry itself, past the cap of OMP_THREAD_LIMIT, since the pieces
  # follow the count asked for.
  skip_if_not(isTRUE(.Call("si_has_openmp", PACKAGE = "sparseindex")),
              "built without OpenMP")
  set.seed(3)
  n <- 3000; p <- 60
  u <- rnorm(n); X <- matrix(rnorm(n * p), n); y <- sin(u) + 0.1 * rnorm(n)
  w <- runif(n)
  step <- function(k, self)
    .Call("si_fast_step", u, y, X, w, 1, NULL, self, TRUE, k, NULL,
          PACKAGE = "sparseindex")
  for (self in 0:1) {
    one <- step(1L, self)
    for (k in 2:4) expect_identical(step(k, self), one, info = paste(k, "threads"))
  }
})

test_that("fits are identical on one and two threads, on either engine", {
  # The whole fit, through the option a user sets (the test runner caps it
  # at two threads; four give the same by hand).  n = 2500 and p = 50 cut
  # the fast engine's boxes where the fault showed.
  set.seed(5)
  n <- 2500; p <- 50
  X <- matrix(rnorm(n * p), n); y <- drop(sin(X[, 1] - X[, 2]) + 0.2 * rnorm(n))
  fit <- function(k, engine) {
    old <- options(sparseindex.threads = k)
    on.exit(options(old))
    f <- sindex(X, y, engine = engine, h = 0.8, penalty = 0.3)
    list(coef(f), fitted(f))
  }
  expect_identical(fit(2L, "fast"), fit(1L, "fast"))
  x <- X[1:1200, 1:8]
  fx <- function(k) {
    old <- options(sparseindex.threads = k)
    on.exit(options(old))
    f <- sindex(x, y[1:1200], engine = "exact", h = 0.8, penalty = 0.3)
    list(coef(f), fitted(f))
  }
  expect_identical(fx(2L), fx(1L))
})
