# The head of every detached task script, after its shebang and the common
# prelude: the status file, the word RUNNING in it and the pid of the bash
# that runs the task beside it. The task's own body follows.
ST=__STATUS__
echo RUNNING >"$ST"
echo $$ >"$ST.pid"
