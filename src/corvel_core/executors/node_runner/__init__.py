from .run_routines import execute_in_process, execute_in_shell
