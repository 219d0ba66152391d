# The few helpers of OpenWrt's /lib/functions.sh that the lab's init scripts use.
# config_load and config_get read through uci.

config_load() {
	CONFIG_PACKAGE=$1
}

# config_get <var> <section> <option> [default]
config_get() {
	local __value
	__value=$(uci -q get "${CONFIG_PACKAGE}.$2.$3") || __value=$4
	[ -n "$__value" ] || __value=$4
	eval "$1=\$__value"
}

config_get_bool() {
	local __value
	config_get __value "$2" "$3" "$4"
	case "$__value" in
		1|on|true|yes|enabled) __value=1 ;;
		*) __value=0 ;;
	esac
	eval "$1=\$__value"
}
