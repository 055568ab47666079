<?php
// What the example CRM's pages and scripts share: where the CRM lives, its
// configuration, and the writer of incoming-call notifications.

require_once __DIR__ . '/../../../integration/cti_notify.php';

// The CRM's top directory; CRM_ROOT names another tree laid out the same way
// (the tests run this site on throw-away trees).
function crm_root(): string
{
    $root = getenv('CRM_ROOT');
    return $root !== false && $root !== '' ? rtrim($root, '/') : dirname(__DIR__);
}

function crm_config(): array
{
    $config = [];
    include crm_root() . '/config/conf.inc.php';
    return $config;
}

// Paths in the configuration are relative to cti/, where the daemon runs.
function crm_path(string $configured): string
{
    return $configured !== '' && $configured[0] === '/' ? $configured : crm_root() . '/cti/' . $configured;
}

function crm_profiles_dir(array $config): string
{
    return crm_path($config['data_paths']['profiles'] ?? $config['profiles'] ?? '');
}

// The example's contacts, by number: the CRM's records of its callers. A
// real CRM looks them up in its database.
const CRM_CONTACTS = [
    '+15550100' => 'Ada Lovelace',
    '+15550123' => 'Grace Hopper',
];

// The link to the caller's record, or null where the CRM has none.
function crm_contact_link(string $number): ?string
{
    return isset(CRM_CONTACTS[$number]) ? '/contact.php?number=' . rawurlencode($number) : null;
}
