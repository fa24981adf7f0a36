#!/usr/bin/env python3
"""Writes random but well-formed tronk battles as fuzz inputs (layout: see
target.cpp): every statement and function of the language, labels and jumps,
and values at the edges of the float and 16-bit ranges. The byte-level fuzzer
starts from these to reach deep statement sequences sooner.

    grammar.py OUTPUT_FOLDER SEED COUNT
"""
import os
import random
import sys

VARS = ['XPOS', 'YPOS', 'XVEL', 'YVEL', 'AIM', 'SHOT', 'DMGE', 'POWR', 'A', 'B', 'I', 'J',
        'TIME', 'A(1)', 'A(I)', 'B(A(2))', 'XPOS(3)']
NUMS = ['0', '1', '-1', '0.5', '360', '-360', '1E30', '-1E30', '3.4E38', '-3.4E38', '1E-30',
        '70000', '-70000', '32767', '32768', '-32768', '65536', '1E38', '9E9', '-9E9', '200',
        '500', '0.0000001']
FUNCS = ['SIN', 'COS', 'TAN', 'ASIN', 'ACOS', 'ATAN', 'EXP', 'LN', 'ABS', 'INT', 'RANDOM',
         'KBHIT', 'SCAN']
OPS = ['+', '-', '*', '/', '%', '^', '<', '>', '=', '<>', '<=', '>=', 'AND', 'OR']


def expr(r, d=0):
    k = r.randrange(10 if d < 4 else 3)
    if k == 0:
        return r.choice(NUMS)
    if k in (1, 2):
        return r.choice(VARS)
    if k == 3:
        return '(' + expr(r, d + 1) + ')'
    if k == 4:
        return r.choice(FUNCS) + '(' + expr(r, d + 1) + ')'
    if k == 5:
        return 'ATAN2(' + expr(r, d + 1) + ', ' + expr(r, d + 1) + ')'
    if k == 6:
        return '-' + expr(r, d + 1)
    if k == 7:
        return 'NOT ' + expr(r, d + 1)
    return expr(r, d + 1) + ' ' + r.choice(OPS) + ' ' + expr(r, d + 1)


def statement(r, labels):
    k = r.randrange(16)
    v = r.choice(VARS)
    target = str(r.choice(labels))
    if k < 4:
        return v + ' = ' + expr(r)
    return [
        lambda: 'PRINT ' + expr(r) + r.choice(['', ';', ',', '; "x"']),
        lambda: 'IF ' + expr(r) + ' THEN ' + r.choice([target, v + ' = ' + expr(r)]),
        lambda: 'FOR ' + v + ' = ' + expr(r) + ' TO ' + expr(r),
        lambda: 'NEXT',
        lambda: 'GOTO ' + r.choice([target, expr(r)]),
        lambda: 'GOSUB ' + target,
        lambda: 'RETURN',
        lambda: 'LOCATE ' + expr(r) + ', ' + expr(r),
        lambda: 'REPAIR',
        lambda: 'INPUT ' + v,
        lambda: 'CLS',
        lambda: 'AIM = ' + expr(r) + ' : SHOT = ' + expr(r),
    ][k - 4]()


def program(r):
    labels = r.sample(range(1, 100), 8)
    lines = []
    for i in range(r.randrange(3, 25)):
        label = (str(labels[i % 8]) + ' ') if i < 8 and r.random() < 0.6 else ''
        lines.append(label + statement(r, labels))
    lines.append('GOTO ' + str(labels[0]))
    return '\n'.join(lines) + '\n'


def main():
    out, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    r = random.Random(seed)
    os.makedirs(out, exist_ok=True)
    for i in range(count):
        settings = bytes([r.randrange(32), r.randrange(256), r.randrange(256), r.randrange(5, 30)])
        data = settings + b'\x1e'.join(program(r).encode() for _ in range(r.randrange(1, 4)))
        if settings[0] & 4:
            data += b'\x1e12\r1e39\rx\r\x00\x3f'
        with open(os.path.join(out, 'grammar-%05d' % i), 'wb') as f:
            f.write(data)


main()
