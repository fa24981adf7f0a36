 10 REM The trivial start for bwbasic: nothing to run.
 20 END
