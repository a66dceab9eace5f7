// The plain-byte scan of reply strings, sixteen bytes at a time with SSE2
// (which every amd64 processor has).

#include "textflag.h"

// func blocks(s string) int
//
// Per block x: 0x20 > x as signed bytes marks the control bytes and every
// byte from 0x80 up; x|0x04 == '&' marks '"' and '&', x|0x02 == '>' marks
// '<' and '>'; and '\\' is compared as it is.
TEXT ·blocks(SB), NOSPLIT, $0-24
	MOVQ s_base+0(FP), SI
	MOVQ s_len+8(FP), BX
	ANDQ $~15, BX
	XORQ AX, AX
	MOVQ $0x2020202020202020, DX
	MOVQ DX, X8
	PUNPCKLQDQ X8, X8
	MOVQ $0x0404040404040404, DX
	MOVQ DX, X9
	PUNPCKLQDQ X9, X9
	MOVQ $0x2626262626262626, DX
	MOVQ DX, X10
	PUNPCKLQDQ X10, X10
	MOVQ $0x0202020202020202, DX
	MOVQ DX, X11
	PUNPCKLQDQ X11, X11
	MOVQ $0x3e3e3e3e3e3e3e3e, DX
	MOVQ DX, X12
	PUNPCKLQDQ X12, X12
	MOVQ $0x5c5c5c5c5c5c5c5c, DX
	MOVQ DX, X13
	PUNPCKLQDQ X13, X13

loop:
	CMPQ AX, BX
	JAE  done
	MOVOU (SI)(AX*1), X0
	MOVO  X8, X1
	PCMPGTB X0, X1
	MOVO  X0, X2
	POR   X9, X2
	PCMPEQB X10, X2
	MOVO  X0, X3
	POR   X11, X3
	PCMPEQB X12, X3
	PCMPEQB X13, X0
	POR   X2, X1
	POR   X3, X1
	POR   X0, X1
	PMOVMSKB X1, DX
	TESTL DX, DX
	JNZ   found
	ADDQ  $16, AX
	JMP   loop

found:
	BSFL DX, DX
	ADDQ DX, AX

done:
	MOVQ AX, ret+16(FP)
	RET
