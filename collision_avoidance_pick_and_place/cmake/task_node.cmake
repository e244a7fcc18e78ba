# transfer_cell: its library of steps, the program, tests.
