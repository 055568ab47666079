<?php
// Writes COUNT notifications for USER through cti_notify, as fast as it can:
//     php writer.php PROFILES_DIR USER COUNT SEED
// Each payload says what it must be: its pad's length and SHA-256, so a
// reader can tell a whole one from a part. Sizes vary from a few bytes to
// 256 KB, so that writes and polls overlap at every stage.
require __DIR__ . '/../../integration/cti_notify.php';

[, $profiles, $user, $count, $seed] = $argv;
mt_srand((int)$seed);
for ($i = 0; $i < (int)$count; $i++) {
    $pad = str_repeat(chr(mt_rand(97, 122)), mt_rand(0, 1) ? mt_rand(1, 64) : mt_rand(1, 256 * 1024));
    $pad .= bin2hex(random_bytes(4));
    $call = ['id' => "$user-$seed-$i", 'size' => strlen($pad), 'sha' => hash('sha256', $pad), 'pad' => $pad];
    if (!cti_notify($profiles, $user, cti_call_payload($call))) {
        exit(1);
    }
}
