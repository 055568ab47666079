<?php
// The example CRM's call hook: the phone system POSTs each call that rings
// an extension here (integration/cti-call-hook.php says what it sends and
// how it is answered). This file tells the shipped hook where the example
// keeps what it needs, from its configuration.
require __DIR__ . '/../lib/crm.php';

function cti_call_hook_setup(): array
{
    $config = crm_config();
    return [
        'secret' => $config['cti_hook_secret'] ?? '',
        'extensions' => $config['cti_extensions'] ?? [],
        'profiles' => crm_profiles_dir($config),
        'tmp' => isset($config['data_paths']['tmp']) ? crm_path($config['data_paths']['tmp']) : '',
    ];
}

function cti_call_hook_record(string $caller): ?string
{
    return crm_contact_link($caller);
}

require __DIR__ . '/../../../integration/cti-call-hook.php';
