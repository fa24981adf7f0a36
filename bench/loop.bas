 10 REM The loop of loop.tk for bwbasic: bench/run.sh puts the number of rounds
 20 REM in place of ROUNDS. Each round: assignment, test, assignment, NEXT.
 30 FOR I = 1 TO ROUNDS
 40   A = A + 1
 50   IF A > 0 THEN B = A
 60 NEXT I
 70 END
