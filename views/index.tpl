<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <meta http-equiv="X-UA-Compatible" content="IE=edge">
  <title>Kestrune</title>
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <meta name="kez-web-app/config/environment" content="{{.EmberConf}}">
  <meta name="kez-version" content="{{.version}}">
  <link rel="stylesheet" href="/static/assets/vendor.css?v={{.CommitId}}">
  <link rel="stylesheet" href="/static/assets/kez-web-app.css?v={{.CommitId}}">
</head>
<body>
  <script src="/static/assets/vendor.js?v={{.CommitId}}"></script>
  <script src="/static/assets/kez-web-app.js?v={{.CommitId}}"></script>
</body>
</html>
