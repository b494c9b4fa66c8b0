# Command-line cases of the signal layer (see testing/clitest.py).
SIGSEGV, SIGFPE = 11, 8

CASES = [
    # A fault inside the critical section cannot become a runtime signal:
    # it is reported and the host's default action ends the process.
    {"name": "fault_in_critical_section", "prog": "kwzot_sigclient",
     "args": ["crsec-segv", "-noexec"], "status": -SIGSEGV,
     "contains": ["fatal trap: host signal 11 code 1 addr 0x0", "in the critical section"],
     "absent": ["returned"]},
    {"name": "division_by_zero_in_critical_section", "prog": "kwzot_sigclient",
     "args": ["crsec-fpe", "-noexec"], "status": -SIGFPE,
     "contains": ["fatal trap: host signal 8 code 1", "in the critical section"],
     "absent": ["returned"]},
    # The initial thread ended by a default action ends the process, with
    # the runtime signal as its status.
    {"name": "initial_thread_ended_by_a_fault", "prog": "kwzot_sigclient",
     "args": ["initial-segv", "-noexec"], "status": 10,
     "contains": ["initial thread 0x", "ends on signal 10: exiting"],
     "absent": ["returned"]},
    {"name": "initial_thread_fault_with_noclock", "prog": "kwzot_sigclient",
     "args": ["initial-segv", "-noclock", "-noexec"], "status": 10,
     "contains": ["ends on signal 10: exiting"]},
]
