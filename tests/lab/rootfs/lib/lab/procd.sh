# Stand-in for procd behind the lab's rc.common. An init script's start_service
# describes instances with procd_open_instance / procd_set_param command ... /
# procd_close_instance; procd_lab_start then runs each instance as a detached process.
#
# Layout: /var/run/lab-procd/<service>/ exists while the service is registered
# (between start and stop); <instance>.cmd holds the command line (shell-quoted),
# <instance>.pid the pid and start time of the running process.

PROCD_LAB_DIR=/var/run/lab-procd

# Sets _procd_quoted to the arguments, each shell-quoted. (Builtins only, as
# everything here that an init script runs often: a program start in the lab
# costs more than the action.)
_procd_quote() {
	local arg q="'\\''"
	_procd_quoted=""
	for arg in "$@"; do
		_procd_quoted="$_procd_quoted '${arg//\'/$q}'"
	done
}

procd_open_instance() {
	_procd_instance=${1:-instance$((${_procd_count:-0} + 1))}
	_procd_count=$((${_procd_count:-0} + 1))
	_procd_command=""
	_procd_env=""
}

procd_set_param() {
	local key=$1
	shift
	case "$key" in
		command) _procd_quote "$@"; _procd_command=$_procd_quoted ;;
		env) _procd_quote "$@"; _procd_env="$_procd_env$_procd_quoted" ;;
		*) : ;;  # respawn, stdout, stderr, pidfile, file, netdev ...: no effect here
	esac
}

procd_append_param() {
	local key=$1
	shift
	case "$key" in
		command) _procd_quote "$@"; _procd_command="$_procd_command$_procd_quoted" ;;
		env) _procd_quote "$@"; _procd_env="$_procd_env$_procd_quoted" ;;
		*) : ;;
	esac
}

procd_close_instance() {
	[ -n "$_procd_command" ] || return 0
	printf '%s\n' "$_procd_command" > "$_procd_new/$_procd_instance.cmd"
	[ -n "$_procd_env" ] && printf '%s\n' "$_procd_env" > "$_procd_new/$_procd_instance.env"
	return 0
}

procd_open_trigger() { :; }
procd_close_trigger() { :; }
procd_add_reload_trigger() { :; }
procd_add_interface_trigger() { :; }
procd_add_validation() { :; }
procd_open_data() { :; }
procd_close_data() { :; }

# Sets _procd_start to the start time of process $1, empty for a zombie; fails
# when there is no such process.
_procd_proc_start() {
	local stat
	_procd_start=""
	{ read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 1
	set -- ${stat##*) }
	[ "$1" = Z ] || _procd_start=${20}
}

# Whether the instance of a pid file runs.
_procd_instance_running() {
	local pidfile=$1 pid start
	[ -f "$pidfile" ] || return 1
	read -r pid start < "$pidfile"
	_procd_proc_start "$pid" || return 1
	[ -n "$_procd_start" ] && [ "$_procd_start" = "$start" ]
}

_procd_run_instance() {
	local dir=$1 inst=$2 pid
	(
		cd /
		[ -f "$dir/$inst.env" ] && eval "export $(cat "$dir/$inst.env")"
		eval "exec setsid $(cat "$dir/$inst.cmd")" </dev/null >/dev/null 2>&1
	) &
	pid=$!
	_procd_proc_start "$pid"
	echo "$pid $_procd_start" > "$dir/$inst.pid"
}

procd_lab_start() {
	local service=$1 dir inst cmd
	shift
	dir="$PROCD_LAB_DIR/$service"
	mkdir -p "$PROCD_LAB_DIR"
	_procd_new="$dir.new.$$"
	rm -rf "$_procd_new"
	mkdir -p "$_procd_new"
	_procd_count=0
	start_service "$@"
	mkdir -p "$dir"
	# Instances the service no longer describes end (procd does the same).
	for cmd in "$dir"/*.cmd; do
		[ -f "$cmd" ] || continue
		inst=${cmd##*/}
		inst=${inst%.cmd}
		[ -f "$_procd_new/$inst.cmd" ] && continue
		_procd_kill_instance "$dir" "$inst"
		rm -f "$dir/$inst.cmd" "$dir/$inst.env"
	done
	for cmd in "$_procd_new"/*.cmd; do
		[ -f "$cmd" ] || continue
		inst=${cmd##*/}
		inst=${inst%.cmd}
		# A running instance with the same command stays as it is (procd does the same).
		if _procd_instance_running "$dir/$inst.pid" && cmp -s "$cmd" "$dir/$inst.cmd"; then
			continue
		fi
		_procd_kill_instance "$dir" "$inst"
		mv "$cmd" "$dir/$inst.cmd"
		rm -f "$dir/$inst.env"
		[ -f "$_procd_new/$inst.env" ] && mv "$_procd_new/$inst.env" "$dir/$inst.env"
		_procd_run_instance "$dir" "$inst"
	done
	rm -rf "$_procd_new"
	service_started "$@"
	return 0
}

_procd_kill_instance() {
	local dir=$1 inst=$2 pid start i
	[ -f "$dir/$inst.pid" ] || return 0
	if _procd_instance_running "$dir/$inst.pid"; then
		read -r pid start < "$dir/$inst.pid"
		kill -TERM "$pid" 2>/dev/null
		# procd's default term timeout is 5 s before SIGKILL
		i=0
		while [ $i -lt 50 ] && _procd_instance_running "$dir/$inst.pid"; do
			sleep 0.1
			i=$((i + 1))
		done
		_procd_instance_running "$dir/$inst.pid" && kill -KILL "$pid" 2>/dev/null
	fi
	rm -f "$dir/$inst.pid"
}

procd_lab_stop() {
	local service=$1 dir pidfile inst
	dir="$PROCD_LAB_DIR/$service"
	[ -d "$dir" ] || return 0
	for pidfile in "$dir"/*.pid; do
		[ -f "$pidfile" ] || continue
		inst=${pidfile##*/}
		_procd_kill_instance "$dir" "${inst%.pid}"
	done
	rm -rf "$dir"
	return 0
}

# procd's texts and exit codes: "inactive" 3 (service not registered), "active with
# no instances" 0, "running" 0, "running (n/m)" 0 when only some instances run,
# "not running" 5 when none does, "unknown instance <name>" 4.
procd_lab_status() {
	local service=$1 instance=$2 dir total=0 running=0 pidfile
	dir="$PROCD_LAB_DIR/$service"
	[ -d "$dir" ] || { echo "inactive"; return 3; }
	if [ -n "$instance" ]; then
		[ -f "$dir/$instance.cmd" ] || { echo "unknown instance $instance"; return 4; }
		_procd_instance_running "$dir/$instance.pid" && { echo "running"; return 0; }
		echo "not running"
		return 5
	fi
	for pidfile in "$dir"/*.cmd; do
		[ -f "$pidfile" ] || continue
		total=$((total + 1))
		_procd_instance_running "${pidfile%.cmd}.pid" && running=$((running + 1))
	done
	[ $total -gt 0 ] || { echo "active with no instances"; return 0; }
	if [ $running -eq $total ]; then
		echo "running"
		return 0
	elif [ $running -gt 0 ]; then
		echo "running ($running/$total)"
		return 0
	fi
	echo "not running"
	return 5
}

procd_lab_running() {
	local service=$1 instance=$2 dir pidfile
	dir="$PROCD_LAB_DIR/$service"
	[ -d "$dir" ] || return 1
	if [ -n "$instance" ]; then
		_procd_instance_running "$dir/$instance.pid"
		return
	fi
	for pidfile in "$dir"/*.pid; do
		_procd_instance_running "$pidfile" && return 0
	done
	return 1
}
