<?php
/*
 * CRM configuration.
 * Paths are absolute or relative to the directory the CTI daemon runs in.
 */

// Database
$config['db_host'] = 'localhost';
$config['db_name'] = 'crm';
$config['db_user'] = 'crm';
$config['db_pass'] = 'secret';

// Computer-telephony link
// $config['cti_port'] = '4000';   old port, before the firewall change
$config['cti_port'] = '5050';
// How agent pages reach it: 'proxy' through this site's /cti/ path (see the
// nginx snippet), 'direct' from the daemon's port.
$config['cti_way'] = 'direct';
// Agent pages' polls that wait for a call, each holding a daemon process:
// at most this many for one agent, and in all (the defaults).
// $config['cti_waits_per_user'] = '8';
// $config['cti_waits_in_total'] = '4096';

// The phone system's call hook (www/cti-call-hook.php, see the integration
// guide): the secret it must send, made with "openssl rand -hex 32" and set
// in the phone system's configuration too (the hook refuses every call
// while it is unset), and which CRM user takes the calls of each extension.
// The daemon reads neither.
// $config['cti_hook_secret'] = '';
$config['cti_extensions'] = [
    '201' => '17',
];

# Where the CRM and its helpers write their logs
$config['log_path'] = '../logs/';

/* Per-user data and scratch space */
$config['data_paths'] = array();
$config['data_paths']['profiles'] = '../profiles/';
$config['data_paths']['tmp'] = '../tmp/';

$config['default_language'] = 'en';
