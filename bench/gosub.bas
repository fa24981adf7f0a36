 10 REM The subroutine of gosub.tk for bwbasic: bench/run.sh puts the number of
 20 REM rounds in place of ROUNDS. Each round: GOSUB, two assignments, RETURN,
 30 REM NEXT. ATN(A) is the tronk's ATAN2(A, 1).
 40 FOR I = 1 TO ROUNDS
 50   GOSUB 100
 60 NEXT I
 70 END
100 A = SIN(I)
110 B = ATN(A)
120 RETURN
