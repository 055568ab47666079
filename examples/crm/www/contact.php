<?php
// A caller's record in the example CRM: where the call pop-up's link leads.
require __DIR__ . '/../lib/crm.php';

$number = $_GET['number'] ?? '';
$name = is_string($number) ? (CRM_CONTACTS[$number] ?? null) : null;
if ($name === null) {
    http_response_code(404);
    exit("No such contact.\n");
}
$h = fn (string $text) => htmlspecialchars($text, ENT_QUOTES);
?><!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title><?= $h($name) ?> · Example CRM</title>
<link rel="stylesheet" href="style.css">
<link rel="icon" href="data:,">
</head>
<body>
<header><strong>Example CRM</strong> <span>Contact</span></header>
<main>
  <h2><?= $h($name) ?></h2>
  <p><?= $h($number) ?></p>
</main>
</body>
</html>
